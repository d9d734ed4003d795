/*
 * Pairs plain structs and enumerations with constexpr descriptions that tell the JSON engine how
 * to read and write them. Each description function takes an unnamed pointer, so overload
 * resolution picks it by type and no object is needed. The order of the field calls sets the order
 * of written members, the positions in the array form and the indices that key matching returns,
 * so moving one changes expected results. Defaulted equality lets round-trip tests compare whole
 * records.
 */
#pragma once
// Small records that exercise every kind of field the engine reads.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"

namespace atb::json::testing {

enum class Mode { wait, steer };
constexpr auto json_enum(const Mode*) {
  return enumeration<Mode>({{Mode::wait, "wait"}, {Mode::steer, "steer"}});
}

enum class Status { invoked, completed, failed, other };
constexpr auto json_enum(const Status*) {
  // Unlike Mode, an unlisted word is not an error here: "COMPLETED" reads as Status::other.
  return enumeration<Status>(
             {{Status::invoked, "invoked"}, {Status::completed, "completed"}, {Status::failed, "failed"}})
      .other(Status::other);
}

struct Delivery {
  std::string delivery_id;
  std::optional<std::string> workspace_id;
  std::optional<std::uint8_t> priority;
  // This initial value serves only records built in C++; the field is not declared defaulted, so
  // input without it fails.
  Mode injection_mode = Mode::wait;
  bool operator==(const Delivery&) const = default;
};
constexpr auto json_record(const Delivery*) {
  using R = Delivery;
  return record<R>("Delivery", field("delivery_id", &R::delivery_id), field("workspace_id", &R::workspace_id),
                   field("priority", &R::priority), field("injection_mode", &R::injection_mode));
}

struct Attachment {
  std::string file_id;
  std::string content_type;
  std::int64_t size_bytes = 0;
  bool operator==(const Attachment&) const = default;
};
constexpr auto json_record(const Attachment*) {
  using R = Attachment;
  // Aliases are accepted on reading only; output uses the first name. A key and its alias together
  // count as a duplicate.
  return record<R>("Attachment", field("file_id", &R::file_id),
                   field("content_type", &R::content_type).alias("contentType"),
                   field("size_bytes", &R::size_bytes).alias("size"));
}

struct Policy {
  bool enabled = true;
  std::uint32_t max_restarts = 5;
  std::string label;
  std::uint64_t cooldown_ms = 2000;
  bool operator==(const Policy&) const = default;
};
constexpr auto json_record(const Policy*) {
  using R = Policy;
  // Left-out defaulted fields keep the struct's initial values, such as 5 restarts, while label
  // stays required between them.
  return record<R>("Policy", field("enabled", &R::enabled).defaulted(),
                   field("max_restarts", &R::max_restarts).defaulted(), field("label", &R::label),
                   field("cooldown_ms", &R::cooldown_ms).defaulted());
}

struct Insights {
  std::vector<Attachment> records;
  std::uint64_t max_records = 0;
  std::map<std::string, std::string> env;
  std::optional<std::string> note;
  nlohmann::json metadata;
  std::optional<Status> status;
  bool operator==(const Insights&) const = default;
};
constexpr auto json_record(const Insights*) {
  using R = Insights;
  return record<R>("Insights", field("records", &R::records), field("max_records", &R::max_records),
                   field("env", &R::env).defaulted(), field("note", &R::note).omit_if_absent(),
                   field("metadata", &R::metadata).defaulted(), field("status", &R::status).omit_if_absent());
}

struct Signed {
  std::int32_t i32 = 0;
  std::uint16_t u16 = 0;
  std::vector<std::int64_t> list;
  bool operator==(const Signed&) const = default;
};
constexpr auto json_record(const Signed*) {
  using R = Signed;
  return record<R>("Signed", field("i32", &R::i32), field("u16", &R::u16),
                   field("list", &R::list).defaulted());
}

}  // namespace atb::json::testing
