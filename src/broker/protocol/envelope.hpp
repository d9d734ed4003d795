#pragma once
// The frame envelope spoken between the broker and its workers: one compact
// JSON object per line. Payload keys come out in byte order (the payload is a
// JSON value); the four envelope keys keep their declaration order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json/json.hpp"

namespace atb::protocol {

inline constexpr std::uint32_t kProtocolVersion = 2;

struct ProtocolEnvelope {
  std::uint32_t v = kProtocolVersion;  // never compared by readers
  std::string type;
  std::optional<std::string> request_id;  // written as null when absent
  nlohmann::json payload;

  bool operator==(const ProtocolEnvelope&) const = default;
};

constexpr auto json_record(const ProtocolEnvelope*) {
  using atb::json::field;
  using R = ProtocolEnvelope;
  return atb::json::record<R>("ProtocolEnvelope", field("v", &R::v), field("type", &R::type),
                              field("request_id", &R::request_id).defaulted(), field("payload", &R::payload));
}

// The frame as compact JSON, without the line feed the caller appends.
// Writing into memory cannot fail.
std::string encode_frame(const ProtocolEnvelope& frame);

// One line (without its line feed) into an envelope; the error text is what
// peers are shown.
json::JsonResult<ProtocolEnvelope> decode_frame(std::string_view line);

}  // namespace atb::protocol
