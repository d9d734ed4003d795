#include "json/json.hpp"

namespace atb::json {

JsonResult<nlohmann::json> json_value_from_slice(std::string_view text) {
  TextReader reader(text);
  nlohmann::json out;
  if (!reader.read_value(out) || !reader.finish()) return reader.take_error();
  return out;
}

}  // namespace atb::json
