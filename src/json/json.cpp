#include "json/json.hpp"

#include "json/text_writer.hpp"


namespace atb::json {

namespace {

bool ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// True when the project's writer gives exactly the library's text: it
// differs only on numbers with a fraction, binary values and text that is
// not valid UTF-8 (which the library refuses), so bytes above ASCII go to
// the library too.
bool writer_text_is_dump_text(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::object:
      for (const auto& [key, member] : v.get_ref<const nlohmann::json::object_t&>())
        if (!ascii(key) || !writer_text_is_dump_text(member)) return false;
      return true;
    case T::array:
      for (const auto& item : v.get_ref<const nlohmann::json::array_t&>())
        if (!writer_text_is_dump_text(item)) return false;
      return true;
    case T::string:
      return ascii(v.get_ref<const std::string&>());
    case T::null:
    case T::boolean:
    case T::number_integer:
    case T::number_unsigned:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string compact_dump(const nlohmann::json& value) {
  return writer_text_is_dump_text(value) ? json_value_to_text_compact(value) : value.dump();
}

JsonResult<nlohmann::json> json_value_from_slice(std::string_view text) {
  TextReader reader(text);
  nlohmann::json out;
  if (!reader.read_value(out) || !reader.finish()) return reader.take_error();
  return out;
}

}  // namespace atb::json
