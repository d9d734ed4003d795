#pragma once
// The two value enums of the command line, with the one text form used when
// a value is printed, put into a JSON value, or offered and checked as an
// option value.

#include <array>
#include <optional>
#include <string_view>

#include "json/enumeration.hpp"

namespace atb::protocol {

enum class HeadlessProvider { Claude, Opencode };
enum class SnapshotFormat { Plain, Ansi };

inline constexpr std::array<std::string_view, 2> kHeadlessProviderTexts = {"claude", "opencode"};
inline constexpr std::array<std::string_view, 2> kSnapshotFormatTexts = {"plain", "ansi"};

constexpr std::string_view headless_provider_text(HeadlessProvider p) {
  return kHeadlessProviderTexts[static_cast<size_t>(p)];
}
constexpr std::string_view snapshot_format_text(SnapshotFormat f) {
  return kSnapshotFormatTexts[static_cast<size_t>(f)];
}
// For records that hold them (read from a string or a one-key map, written as the string).
constexpr auto json_enum(const HeadlessProvider*) {
  return json::enumeration<HeadlessProvider>(
      {{HeadlessProvider::Claude, "claude"}, {HeadlessProvider::Opencode, "opencode"}});
}
constexpr auto json_enum(const SnapshotFormat*) {
  return json::enumeration<SnapshotFormat>(
      {{SnapshotFormat::Plain, "plain"}, {SnapshotFormat::Ansi, "ansi"}});
}

// Exact text only.
std::optional<HeadlessProvider> headless_provider_from_text(std::string_view text);
std::optional<SnapshotFormat> snapshot_format_from_text(std::string_view text);

}  // namespace atb::protocol
