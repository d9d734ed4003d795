/*
 * Walks a parsed JSON tree with a single cursor, `cur_`, which the scalar reads inspect and the
 * container steps move. An open call records the container in a `Compound`; `next_key` or
 * `next_element` then points the cursor at one child, to be read before the next step. The cursor
 * does not return to the parent, so `close` works from the `Compound`. Failures store an error and
 * return false.
 */
#include "json/value_source.hpp"

#include "json/describe.hpp"

namespace atb::json {

bool ValueSource::invalid_type(const Expect& expected) {
  return fail_here(msg::invalid_type(describe_value(*cur_), expected));
}

bool ValueSource::read_string(std::string& out, const Expect& expected) {
  if (!cur_->is_string()) return invalid_type(expected);
  // Moves the text out of the tree, so a value can be read this way only once.
  out = std::move(cur_->get_ref<std::string&>());
  return true;
}

bool ValueSource::read_bool(bool& out, const Expect& expected) {
  if (!cur_->is_boolean()) return invalid_type(expected);
  out = cur_->get<bool>();
  return true;
}

// Integers are classified by value: a non-negative integer counts as
// unsigned however the value was built.
bool ValueSource::read_unsigned(std::uint64_t& out, std::uint64_t max, const Expect& expected) {
  // Must come before the signed branch: `is_number_integer` is also true for unsigned values, and
  // one above the int64 range would not survive the signed read.
  if (cur_->is_number_unsigned()) {
    auto v = cur_->get<std::uint64_t>();
    if (v > max) return fail_here(msg::invalid_value(describe_unsigned(v), expected));
    out = v;
    return true;
  }
  if (cur_->is_number_integer()) {
    auto v = cur_->get<std::int64_t>();
    // The sign test comes first because the cast would turn -1 into 18446744073709551615, which
    // passes when `max` is the full 64-bit range.
    if (v < 0 || static_cast<std::uint64_t>(v) > max)
      return fail_here(msg::invalid_value(describe_signed(v), expected));
    out = static_cast<std::uint64_t>(v);
    return true;
  }
  return invalid_type(expected);
}

bool ValueSource::read_signed(std::int64_t& out, std::int64_t min, std::int64_t max, const Expect& expected) {
  if (cur_->is_number_unsigned()) {
    auto v = cur_->get<std::uint64_t>();
    // Compared as unsigned, before narrowing, so 2^63 is rejected rather than wrapping negative.
    // This relies on `max` not being negative.
    if (v > static_cast<std::uint64_t>(max))
      return fail_here(msg::invalid_value(describe_unsigned(v), expected));
    out = static_cast<std::int64_t>(v);
    return true;
  }
  if (cur_->is_number_integer()) {
    auto v = cur_->get<std::int64_t>();
    if (v < min || v > max) return fail_here(msg::invalid_value(describe_signed(v), expected));
    out = v;
    return true;
  }
  return invalid_type(expected);
}

bool ValueSource::read_unit(const Expect& expected) {
  if (cur_->is_null()) return true;
  if (dialect_ == ValueDialect::buffered && cur_->is_object() && cur_->empty()) return true;
  return invalid_type(expected);
}

bool ValueSource::open_record(Compound& c, const Expect& expected) {
  if (!cur_->is_object() && !cur_->is_array()) return invalid_type(expected);
  c = Compound{cur_, cur_->is_array(), 0, {}};
  // Arrays advance by `index` and leave `it` unused.
  if (!c.is_array) c.it = cur_->get_ref<nlohmann::json::object_t&>().begin();
  return true;
}

bool ValueSource::open_array(Compound& c, const Expect& expected) {
  if (!cur_->is_array()) return invalid_type(expected);
  c = Compound{cur_, true, 0, {}};
  return true;
}

bool ValueSource::open_object(Compound& c, const Expect& expected) {
  if (!cur_->is_object()) return invalid_type(expected);
  c = Compound{cur_, false, 0, cur_->get_ref<nlohmann::json::object_t&>().begin()};
  return true;
}

bool ValueSource::next_key(Compound& c, std::string_view& key, bool& end) {
  auto& obj = c.node->get_ref<nlohmann::json::object_t&>();
  end = c.it == obj.end();
  if (end) return true;
  // The view borrows the key stored in the object, so it holds only while that member exists.
  key = c.it->first;
  cur_ = &c.it->second;
  ++c.it;
  return true;
}

bool ValueSource::next_element(Compound& c, bool& has) {
  auto& arr = c.node->get_ref<nlohmann::json::array_t&>();
  has = c.index < arr.size();
  // `index` counts the elements handed out, which `close` compares with the array size.
  if (has) cur_ = &arr[c.index++];
  return true;
}

bool ValueSource::close(Compound& c) {
  if (!c.is_array) return true;
  const std::size_t total = c.node->size();
  if (c.index == total) return true;
  if (dialect_ == ValueDialect::payload)
    return fail_here(msg::invalid_length(total, "fewer elements in array"));
  return fail_here(msg::invalid_length(total, msg::elements_in_sequence(c.index)));
}

bool ValueSource::begin_enum(EnumState& st, std::string_view& name) {
  st.member = nullptr;
  if (cur_->is_string()) {
    name = cur_->get_ref<const std::string&>();
    return true;
  }
  if (cur_->is_object()) {
    // Also rejects an empty object, so `begin()` below can be dereferenced.
    if (cur_->size() != 1)
      return fail_here(msg::invalid_value(describe_map(), Expect{"map with a single key"}));
    auto it = cur_->get_ref<nlohmann::json::object_t&>().begin();
    name = it->first;
    st.member = &it->second;
    return true;
  }
  return invalid_type(Expect{"string or map"});
}

bool ValueSource::end_enum(EnumState& st) {
  // The string form carries no member value, so there is nothing left to check.
  if (st.member == nullptr) return true;
  cur_ = st.member;
  return read_unit(Expect{"unit"});
}

}  // namespace atb::json
