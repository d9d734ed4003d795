#pragma once
// Small readers of request values used by the handlers: the snapshot format
// and the harness configuration of a spawn body.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "broker/protocol/value_enums.hpp"
#include "broker/types/harness_config.hpp"

namespace atb::listen_api {

// Trimmed, ASCII lower-cased: "plain" or "text" -> plain, "ansi" -> ansi;
// anything else, the empty text included, none.
std::optional<protocol::SnapshotFormat> parse_snapshot_format(std::string_view text);

struct NoHarnessConfig {};
// harness_config, harnessConfig, harness_plan, harnessPlan: the first key
// present decides, whatever its value (null included); an error text
// "Invalid harnessConfig: ..." when it does not read.
using HarnessConfigField = std::variant<NoHarnessConfig, types::ResolvedHarnessConfig, std::string>;
HarnessConfigField read_harness_config_field(const nlohmann::json& body);

}  // namespace atb::listen_api
