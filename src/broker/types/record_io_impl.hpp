/*
 * Runs a caller's reader over one JSON source, text or parsed value, and turns the outcome into a
 * ReadResult. Both entry points build an In, fill a fresh T and, when a step returns false, hand
 * back the failure held by the In. read_record works on the same In, matching fields by key in an
 * object and by position in an array.
 */
#pragma once
// Template parts of record_io.hpp.

#include <memory>

namespace atb::types {

std::unique_ptr<In> make_text_in(std::string_view text);
std::unique_ptr<In> make_value_in(const JsonValue& value);
// Text only: after the top value, nothing but whitespace.
bool finish_text(In& in);

template <class T, class F>
ReadResult<T> read_text(std::string_view text, F reader) {
  auto in = make_text_in(text);
  T value{};
  // A reader must record its failure in the In before returning false, because failure()
  // dereferences an optional.
  if (!reader(*in, value) || !finish_text(*in)) return in->failure();
  return value;
}

template <class T, class F>
ReadResult<T> read_value(const JsonValue& v, F reader) {
  auto in = make_value_in(v);
  T value{};
  if (!reader(*in, value)) return in->failure();
  return value;
}

template <class T>
bool read_record(In& in, const RecordDesc<T>& desc, T& out) {
  bool is_object = false;
  if (!in.begin_record(desc.name, is_object)) return false;
  const size_t n = desc.fields.size();
  if (is_object) {
    std::vector<bool> met(n, false);
    std::string key;
    for (;;) {
      bool more = false;
      if (!in.next_key(more, key)) return false;
      if (!more) break;
      size_t found = n;
      for (size_t i = 0; i < n && found == n; ++i) {
        const auto& f = desc.fields[i];
        if (f.key == key) found = i;
        for (auto a : f.aliases)
          if (a == key) found = i;
      }
      if (found == n) {
        in.push_key(key);
        if (!in.skip_value()) return false;
        in.pop();
        continue;
      }
      // An alias shares its field's slot, so giving both key and alias is a duplicate, reported
      // under the main key.
      if (met[found]) return in.fail(msg::duplicate_field(desc.fields[found].key));
      met[found] = true;
      in.push_key(key);
      if (!desc.fields[found].read(in, out)) return false;
      in.pop();
    }
    for (size_t i = 0; i < n; ++i)
      if (!met[i] && desc.fields[i].presence == Presence::Required)
        return in.fail(msg::missing_field(desc.fields[i].key));
    return true;
  }
  bool ended = false;
  for (size_t i = 0; i < n; ++i) {
    bool more = false;
    if (!ended) {
      if (!in.next_element(more)) return false;
      if (!more) ended = true;
    }
    const auto& f = desc.fields[i];
    if (ended) {
      if (f.presence == Presence::Defaulted || f.presence == Presence::OptionalDefaulted) continue;
      // With three fields and a one-element array, a Required or Optional second field fails here
      // with length 1.
      return in.fail(msg::invalid_length(i, struct_with_elements(desc.name, n)));
    }
    in.push_index(i);
    if (!f.read(in, out)) return false;
    in.pop();
  }
  // When next_element has already reported the end, the array is closed and must not be closed
  // again.
  if (!ended) return in.end_array_exact();
  return true;
}

}  // namespace atb::types
