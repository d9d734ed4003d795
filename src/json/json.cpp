#include "json/json.hpp"

#include "json/text_writer.hpp"

namespace atb::json {

// The project's writer gives exactly the library's text except on numbers
// with a fraction, binary values and text that is not valid UTF-8 (which the
// library refuses), so what holds any of those (or any byte above ASCII) is
// written again by the library.
std::string compact_dump(const nlohmann::json& value) {
  JsonTextWriter writer(JsonTextWriter::Mode::compact);
  writer.value(value);
  return writer.text_is_dump_text() ? writer.take() : value.dump();
}

JsonResult<nlohmann::json> json_value_from_slice(std::string_view text) {
  TextReader reader(text);
  nlohmann::json out;
  if (!reader.read_value(out) || !reader.finish()) return reader.take_error();
  return out;
}

}  // namespace atb::json
