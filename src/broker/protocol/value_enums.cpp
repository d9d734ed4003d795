/*
 * Maps option text to enum values by exact, case-sensitive comparison. The words repeat the
 * header's text arrays and json_enum tables, so a new enumerator must be added to all of them.
 */
#include "broker/protocol/value_enums.hpp"

namespace atb::protocol {

std::optional<HeadlessProvider> headless_provider_from_text(std::string_view text) {
  if (text == "claude") return HeadlessProvider::Claude;
  if (text == "opencode") return HeadlessProvider::Opencode;
  return std::nullopt;
}

std::optional<SnapshotFormat> snapshot_format_from_text(std::string_view text) {
  if (text == "plain") return SnapshotFormat::Plain;
  if (text == "ansi") return SnapshotFormat::Ansi;
  return std::nullopt;
}

}  // namespace atb::protocol
