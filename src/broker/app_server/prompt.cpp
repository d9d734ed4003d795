/*
 * Makes a delivery into prompt text, and prompt text into the JSON body that carries it as a
 * single text part.
 */
#include "broker/app_server/prompt.hpp"

#include <nlohmann/json.hpp>

#include "common/unicode.hpp"

namespace atb::app_server {

std::string format_app_server_prompt(const protocol::TrellanDelivery& delivery) {
  std::string_view target = unicode::is_blank(delivery.target) ? std::string_view("agent") : delivery.target;
  return "Trellan message from " + delivery.from + " to " + std::string(target) + ":\n\n" + delivery.body;
}

std::string app_server_prompt_body(const std::string& prompt) {
  nlohmann::json part = {{"text", prompt}, {"type", "text"}};
  nlohmann::json body = {{"parts", nlohmann::json::array({std::move(part)})}};
  // With the replace handler, invalid UTF-8 in the prompt becomes U+FFFD; the default handler
  // would throw. The indent of -1 keeps everything on one line.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace atb::app_server
