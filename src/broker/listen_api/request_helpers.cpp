/*
 * Reads a snapshot format name and a spawn body's harness configuration, the latter told apart as
 * absent, valid or unreadable.
 */
#include "broker/listen_api/request_helpers.hpp"

#include "common/unicode.hpp"

namespace atb::listen_api {

std::optional<protocol::SnapshotFormat> parse_snapshot_format(std::string_view text) {
  const std::string t = unicode::to_ascii_lower(unicode::trim(text));
  if (t == "plain" || t == "text") return protocol::SnapshotFormat::Plain;
  if (t == "ansi") return protocol::SnapshotFormat::Ansi;
  return std::nullopt;
}

HarnessConfigField read_harness_config_field(const nlohmann::json& body) {
  // A body that is not an object counts as having no configuration, not as an error.
  if (!body.is_object()) return NoHarnessConfig{};
  for (const char* key : {"harness_config", "harnessConfig", "harness_plan", "harnessPlan"}) {
    auto it = body.find(key);
    if (it == body.end()) continue;
    auto parsed = types::parse_resolved_harness_config(*it);
    // The first key found returns either way, so a bad harness_config is reported even beside a
    // good harnessPlan.
    if (parsed) return std::move(parsed).value();
    return std::string("Invalid harnessConfig: ") + parsed.error().to_string();
  }
  return NoHarnessConfig{};
}

}  // namespace atb::listen_api
