/*
 * Reads and writes harness configurations, whose "runtime" member decides which of two structs
 * holds the rest. A spawn request passes through parse_spawn_harness_config, which picks the
 * configuration member and hands it to the tagged reader by way of the record parser. The Codec
 * functions at the end do the reverse, putting the tag back beside the members of the held
 * variant.
 */
#include "broker/types/harness_config.hpp"

#include <array>

#include "common/unicode.hpp"

namespace atb::types {

bool read_resolved_harness_config(json::ValueSource& s, ResolvedHarnessConfig& out) {
  static constexpr std::array<std::string_view, 3> kRuntimes{"pty", "headless", "app_server"};
  JsonValue& given = s.current();
  const std::string* runtime = nullptr;
  if (given.is_object()) {
    auto it = given.find("runtime");
    if (it != given.end() && it->is_string()) runtime = &it->get_ref<const std::string&>();
  }
  // A value that is not an object, or whose runtime is not a string, is also reported as a missing
  // field.
  if (!runtime) return s.fail_here(json::msg::missing_field("runtime"));
  if (*runtime == "pty") {
    PtyHarnessConfig pty;
    if (!json::Codec<PtyHarnessConfig>::read(s, pty)) return false;
    // Assigned only after a complete read, so a failed one leaves out.config as it was.
    out.config = std::move(pty);
    return true;
  }
  if (*runtime == "headless" || *runtime == "app_server") {
    // The tag overrides any driver the input gave, so this must happen before the struct is read
    // from the same value.
    if (*runtime == "app_server") given["driver"] = "app_server";
    HeadlessHarnessConfig headless;
    if (!json::Codec<HeadlessHarnessConfig>::read(s, headless)) return false;
    out.config = std::move(headless);
    return true;
  }
  return s.fail_here(json::msg::unknown_variant(*runtime, kRuntimes));
}

json::JsonResult<ResolvedHarnessConfig> parse_resolved_harness_config(const JsonValue& value) {
  return json::record_from_json_value<ResolvedHarnessConfig>(value);
}

SpawnHarnessOutcome parse_spawn_harness_config(const JsonValue& request) {
  const JsonValue* agent = nullptr;
  if (request.is_object()) {
    auto it = request.find("agent");
    if (it != request.end() && it->is_object()) agent = &*it;
  }
  auto member = [](const JsonValue* obj, const char* key) -> const JsonValue* {
    if (!obj || !obj->is_object()) return nullptr;
    auto it = obj->find(key);
    return it == obj->end() ? nullptr : &*it;
  };
  auto either = [&](const JsonValue* obj, const char* a, const char* b) {
    // The first spelling wins whenever it is present, even if its value is null.
    const JsonValue* m = member(obj, a);
    return m ? m : member(obj, b);
  };

  const JsonValue* id = either(agent, "harnessId", "harness_id");
  // An id inside "agent" that is not a string gives way to the one at the top level.
  if (!id || !id->is_string()) id = either(&request, "harnessId", "harness_id");
  // Checked ahead of the configuration, so a request with a non-blank id is rejected even if it
  // also carries a harnessConfig. A blank id counts as none.
  if (id && id->is_string() && !unicode::is_blank(id->get_ref<const std::string&>()))
    return {std::nullopt, std::string("harnessId is not supported by Vossmere spawns; send harnessConfig")};

  const JsonValue* config = either(agent, "harnessConfig", "harness_config");
  if (!config) config = either(&request, "harnessConfig", "harness_config");
  // Both members stay empty: the request asks for no configuration, which is not an error.
  if (!config) return {};
  auto r = parse_resolved_harness_config(*config);
  if (!r) return {std::nullopt, "Invalid harnessConfig: " + r.error().message};
  return {std::move(r).value(), std::nullopt};
}

}  // namespace atb::types

namespace atb::json {

void Codec<types::ResolvedHarnessConfig>::write(JsonTextWriter& w, const types::ResolvedHarnessConfig& v) {
  w.begin_object();
  std::visit(
      [&](const auto& c) {
        using C = std::remove_cvref_t<decltype(c)>;
        // "app_server" is not written back: such a configuration comes out as "headless" with its
        // driver member set to "app_server".
        write_field(w, "runtime",
                    std::string(std::is_same_v<C, types::PtyHarnessConfig> ? "pty" : "headless"));
        Codec<C>::write_members(w, c);
      },
      v.config);
  w.end_object();
}

// Unlike the text form, the value form includes the app-server credentials, so its result should
// not be dumped into a state file.
nlohmann::json Codec<types::ResolvedHarnessConfig>::to_value(const types::ResolvedHarnessConfig& v) {
  nlohmann::json out = nlohmann::json::object();
  std::visit(
      [&](const auto& c) {
        using C = std::remove_cvref_t<decltype(c)>;
        out["runtime"] = std::is_same_v<C, types::PtyHarnessConfig> ? "pty" : "headless";
        Codec<C>::put_members(out, c);
      },
      v.config);
  return out;
}

}  // namespace atb::json
