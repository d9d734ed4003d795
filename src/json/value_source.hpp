#pragma once
// Reads records from an already-parsed JSON value (frame payloads, stream
// events, harness configurations). Errors carry no position. Object members
// are visited in byte order of their keys, each key once.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json/json_error.hpp"

namespace atb::json {

// Two readers of parsed values differ in two details:
// - payload: an array form with elements left over fails with "invalid length
//   <n>, expected fewer elements in array"; the object form of an enum value
//   needs null as the member's value.
// - buffered (stream event content): left-over elements fail with "invalid
//   length <total>, expected <n> elements in sequence"; an enum's member value
//   may also be an empty object.
enum class ValueDialect { payload, buffered };

class ValueSource {
 public:
  struct Compound {
    nlohmann::json* node = nullptr;
    bool is_array = false;
    std::size_t index = 0;
    nlohmann::json::object_t::iterator it{};
  };
  struct EnumState {
    nlohmann::json* member = nullptr;  // the value of the one-key object form
  };

  // Strings and nested values are moved out of `root`, which is left
  // unspecified afterwards.
  explicit ValueSource(nlohmann::json& root, ValueDialect dialect = ValueDialect::payload)
      : cur_(&root), dialect_(dialect) {}

  const JsonError& error() const { return error_; }
  JsonError take_error() { return std::move(error_); }
  bool finish() { return true; }

  bool consume_null(bool& was_null) {
    was_null = cur_->is_null();
    return true;
  }
  bool read_string(std::string& out, const Expect& expected);
  bool read_bool(bool& out, const Expect& expected);
  bool read_unsigned(std::uint64_t& out, std::uint64_t max, const Expect& expected);
  bool read_signed(std::int64_t& out, std::int64_t min, std::int64_t max, const Expect& expected);
  bool read_unit(const Expect& expected);
  bool read_value(nlohmann::json& out) {
    out = std::move(*cur_);
    return true;
  }
  bool skip_value() { return true; }

  bool open_record(Compound& c, const Expect& expected);
  bool open_array(Compound& c, const Expect& expected);
  bool open_object(Compound& c, const Expect& expected);
  bool next_key(Compound& c, std::string_view& key, bool& end);
  bool member_value(Compound&) { return true; }
  bool skip_member(Compound&) { return true; }
  bool next_element(Compound& c, bool& has);
  bool close(Compound& c);
  bool fail_in(Compound&, std::string message) { return fail_here(std::move(message)); }

  bool begin_enum(EnumState& st, std::string_view& name);
  bool end_enum(EnumState& st);
  bool fail_enum(EnumState&, std::string message) { return fail_here(std::move(message)); }

  bool fail_here(std::string message) {
    error_ = JsonError{std::move(message), 0, 0};
    return false;
  }

  ValueDialect dialect() const { return dialect_; }
  // The value at the current position, for hand-written readers.
  nlohmann::json& current() { return *cur_; }

 private:
  bool invalid_type(const Expect& expected);

  nlohmann::json* cur_;
  ValueDialect dialect_;
  JsonError error_;
};

}  // namespace atb::json
