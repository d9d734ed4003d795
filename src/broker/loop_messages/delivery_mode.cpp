/*
 * Converts between InboundDeliveryMode and its two spellings, where parsing is lenient and
 * printing gives one fixed lower-case form.
 */
#include "broker/loop_messages/delivery_mode.hpp"

#include "common/unicode.hpp"

namespace atb::runtime {

namespace {

bool ascii_equal_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds only A to Z, so the result does not depend on the locale and bytes above 127 must
    // match exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<InboundDeliveryMode> parse_inbound_delivery_mode(std::string_view text) {
  auto trimmed = unicode::trim(text);
  if (ascii_equal_ignore_case(trimmed, "auto_inject")) return InboundDeliveryMode::AutoInject;
  if (ascii_equal_ignore_case(trimmed, "manual_flush")) return InboundDeliveryMode::ManualFlush;
  return std::nullopt;
}

std::string_view inbound_delivery_mode_text(InboundDeliveryMode mode) {
  // Anything but ManualFlush prints as "auto_inject", so a new mode needs its own case here.
  return mode == InboundDeliveryMode::ManualFlush ? "manual_flush" : "auto_inject";
}

}  // namespace atb::runtime
