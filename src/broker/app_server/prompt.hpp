#pragma once
// What a delivery becomes on the agent server: the prompt text and its body.

#include <string>

#include "broker/protocol/trellan_delivery.hpp"

namespace atb::app_server {

// "Trellan message from {from} to {target}:\n\n{body}"; a blank target reads "agent".
std::string format_app_server_prompt(const protocol::TrellanDelivery& delivery);

// {"parts":[{"text":...,"type":"text"}]}, compact.
std::string app_server_prompt_body(const std::string& prompt);

}  // namespace atb::app_server
