#include "json/json.hpp"

#include <array>
#include <charconv>
#include <cstdint>

namespace atb::json {

namespace {

// Text in the form nlohmann's compact dump gives it. The common cases are
// written here; numbers with a fraction, binary values and strings with
// bytes above ASCII (whose UTF-8 it checks) go through its own serializer,
// which writes to the same text.
struct CompactWriter {
  std::string text;
  nlohmann::detail::serializer<nlohmann::json> serializer{
      nlohmann::detail::output_adapter<char, std::string>(text), ' ', nlohmann::json::error_handler_t::strict};

  // Bytes copied as they are: printable ASCII but the quote and the backslash.
  static constexpr std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    return plain;
  }();

  // False, with nothing written, when `s` holds a byte above ASCII.
  bool ascii_string(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    const std::size_t mark = text.size();
    text.push_back('"');
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < s.size(); ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (kPlain[c]) continue;
      if (c >= 0x80) {
        text.resize(mark);
        return false;
      }
      text.append(s.data() + run, i - run);
      run = i + 1;
      switch (c) {
        case '\b': text.append("\\b"); break;
        case '\t': text.append("\\t"); break;
        case '\n': text.append("\\n"); break;
        case '\f': text.append("\\f"); break;
        case '\r': text.append("\\r"); break;
        case '"': text.append("\\\""); break;
        case '\\': text.append("\\\\"); break;
        default: {
          const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          text.append(esc, sizeof esc);
        }
      }
    }
    text.append(s.data() + run, s.size() - run);
    text.push_back('"');
    return true;
  }

  template <class Int>
  void integer(Int v) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;
    text.append(buf, static_cast<std::size_t>(end - buf));
  }

  void value(const nlohmann::json& v) {
    using T = nlohmann::json::value_t;
    switch (v.type()) {
      case T::object: {
        text.push_back('{');
        bool first = true;
        for (const auto& [key, member] : v.get_ref<const nlohmann::json::object_t&>()) {
          if (!first) text.push_back(',');
          first = false;
          if (!ascii_string(key)) serializer.dump(nlohmann::json(key), false, false, 0);
          text.push_back(':');
          value(member);
        }
        text.push_back('}');
        return;
      }
      case T::array: {
        text.push_back('[');
        bool first = true;
        for (const auto& item : v.get_ref<const nlohmann::json::array_t&>()) {
          if (!first) text.push_back(',');
          first = false;
          value(item);
        }
        text.push_back(']');
        return;
      }
      case T::string: {
        if (!ascii_string(v.get_ref<const std::string&>())) serializer.dump(v, false, false, 0);
        return;
      }
      case T::boolean:
        text.append(v.get<bool>() ? "true" : "false");
        return;
      case T::null:
        text.append("null");
        return;
      case T::number_integer:
        integer(v.get<std::int64_t>());
        return;
      case T::number_unsigned:
        integer(v.get<std::uint64_t>());
        return;
      default:
        serializer.dump(v, false, false, 0);
        return;
    }
  }
};

}  // namespace

std::string compact_dump(const nlohmann::json& value) {
  thread_local CompactWriter writer;
  writer.text.clear();
  writer.value(value);
  std::string out(writer.text);
  // A rare huge text gives its room back rather than being kept per thread.
  if (writer.text.capacity() > 64 * 1024) std::string().swap(writer.text);
  return out;
}

JsonResult<nlohmann::json> json_value_from_slice(std::string_view text) {
  TextReader reader(text);
  nlohmann::json out;
  if (!reader.read_value(out) || !reader.finish()) return reader.take_error();
  return out;
}

}  // namespace atb::json
