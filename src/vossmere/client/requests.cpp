/*
 * Builds the JSON body of a posted message by joining text fragments, since the blocks come from a
 * writer that appends to a string. The object is opened with "text", kept open while the optional
 * members are added in a fixed order, and closed at the end.
 */
#include "vossmere/client/requests.hpp"

#include "vossmere/wire/writers.hpp"

namespace vossmere {

VossResult<std::string> post_message_body_text(const PostMessageRequest& request) {
  atb::json::JsonTextWriter w;
  w.begin_object();
  w.key("text");
  w.string(request.text);
  w.end_object();
  std::string out = w.take();
  // Relies on the writer's text ending in the closing brace: {"text":"hi"} becomes {"text":"hi"
  // and can take more members.
  out.pop_back();  // reopen the object after "text"
  if (request.blocks) {
    out += ",\"blocks\":[";
    bool first = true;
    for (const MessageBlock& block : *request.blocks) {
      if (!first) out.push_back(',');
      first = false;
      auto written = write_message_block_text(block, out);
      if (!written.ok()) return VossmereError::json(written.error().message());
    }
    out.push_back(']');
  }
  // Writes a one-key object and copies what lies between its braces: from the 11 characters of
  // {"data":{}} it appends 9, "data":{}. The leading comma is valid because "text" always comes
  // first.
  auto member = [&out](std::string_view key, auto&& write) {
    atb::json::JsonTextWriter m;
    m.begin_object();
    m.key(key);
    write(m);
    m.end_object();
    std::string text = m.take();
    out.push_back(',');
    out.append(text, 1, text.size() - 2);
  };
  if (request.attachments) {
    member("attachments", [&](atb::json::JsonTextWriter& m) {
      atb::json::Codec<std::vector<std::string>>::write(m, *request.attachments);
    });
  }
  if (request.data) {
    member("data",
           [&](atb::json::JsonTextWriter& m) { atb::json::Codec<JsonObject>::write(m, *request.data); });
  }
  if (request.mode) {
    member("mode", [&](atb::json::JsonTextWriter& m) { m.string(injection_mode_text(*request.mode)); });
  }
  out.push_back('}');
  return out;
}

}  // namespace vossmere
