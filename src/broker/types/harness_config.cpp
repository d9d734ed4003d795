#include "broker/types/harness_config.hpp"

#include <array>

#include "common/unicode.hpp"

namespace atb::types {

namespace {

constexpr std::array<std::string_view, 1> kModes{"pty-injection"};
constexpr std::array<std::string_view, 1> kFormats{"trellan-block"};
constexpr std::array<std::string_view, 1> kDrivers{"app_server"};
constexpr std::array<std::string_view, 3> kAuthTypes{"bearer", "basic", "none"};
constexpr std::array<std::string_view, 2> kOwnerships{"broker-owned", "attached"};
constexpr std::array<std::string_view, 3> kReleases{"abort", "detach", "delete"};
constexpr std::array<std::string_view, 3> kRuntimes{"pty", "headless", "app_server"};

template <class E, size_t N>
auto opt_enum(const std::array<std::string_view, N>& names) {
  return [&names](In& in, std::optional<E>& out) {
    return read_optional(in, out, [&names](In& i, E& e) { return read_enum(i, names, e); });
  };
}

const RecordDesc<PtyHarnessDelivery>& delivery_desc() {
  static const RecordDesc<PtyHarnessDelivery> d{
      "PtyHarnessDelivery",
      {
          {"mode", {}, Presence::OptionalDefaulted,
           [](In& in, PtyHarnessDelivery& r) { return opt_enum<PtyHarnessDeliveryMode>(kModes)(in, r.mode); }},
          {"format", {}, Presence::OptionalDefaulted,
           [](In& in, PtyHarnessDelivery& r) { return opt_enum<PtyHarnessDeliveryFormat>(kFormats)(in, r.format); }},
      }};
  return d;
}

const RecordDesc<PtyHarnessConfig>& pty_desc() {
  using R = PtyHarnessConfig;
  static const RecordDesc<R> d{
      "PtyHarnessConfig",
      {
          {"command", {}, Presence::Required, [](In& in, R& r) { return read_str(in, r.command); }},
          {"args", {}, Presence::Defaulted, [](In& in, R& r) { return read_str_list(in, r.args); }},
          {"cwd", {}, Presence::Optional, [](In& in, R& r) { return read_opt_str(in, r.cwd); }},
          {"env", {}, Presence::Optional, [](In& in, R& r) { return read_optional(in, r.env, read_str_map); }},
          {"sessionId", {}, Presence::Optional, [](In& in, R& r) { return read_opt_str(in, r.session_id); }},
          {"delivery", {}, Presence::Optional,
           [](In& in, R& r) {
             return read_optional(in, r.delivery,
                                  [](In& i, PtyHarnessDelivery& v) { return read_record(i, delivery_desc(), v); });
           }},
          {"metadata", {}, Presence::Optional,
           [](In& in, R& r) { return read_optional(in, r.metadata, read_json_map); }},
      }};
  return d;
}

const RecordDesc<AppServerHarnessAuth>& auth_desc() {
  using R = AppServerHarnessAuth;
  static const RecordDesc<R> d{
      "AppServerHarnessAuth",
      {
          {"type", {}, Presence::Required, [](In& in, R& r) { return read_enum(in, kAuthTypes, r.type); }},
          {"token", {}, Presence::OptionalDefaulted, [](In& in, R& r) { return read_opt_str(in, r.token); }},
          {"username", {}, Presence::OptionalDefaulted, [](In& in, R& r) { return read_opt_str(in, r.username); }},
          {"password", {}, Presence::OptionalDefaulted, [](In& in, R& r) { return read_opt_str(in, r.password); }},
      }};
  return d;
}

const RecordDesc<AppServerHarnessHost>& host_desc() {
  using R = AppServerHarnessHost;
  static const RecordDesc<R> d{
      "AppServerHarnessHost",
      {
          {"ownership", {}, Presence::OptionalDefaulted,
           [](In& in, R& r) { return opt_enum<AppServerHostOwnership>(kOwnerships)(in, r.ownership); }},
          {"pid", {}, Presence::OptionalDefaulted,
           [](In& in, R& r) { return read_optional(in, r.pid, read_u32); }},
      }};
  return d;
}

const RecordDesc<HeadlessHarnessConfig>& headless_desc() {
  using R = HeadlessHarnessConfig;
  static const RecordDesc<R> d{
      "HeadlessHarnessConfig",
      {
          {"driver", {}, Presence::Defaulted, [](In& in, R& r) { return read_enum(in, kDrivers, r.driver); }},
          {"protocol", {}, Presence::Required, [](In& in, R& r) { return read_str(in, r.protocol); }},
          {"endpoint", {}, Presence::Required, [](In& in, R& r) { return read_str(in, r.endpoint); }},
          {"sessionId", {}, Presence::Required, [](In& in, R& r) { return read_str(in, r.session_id); }},
          {"auth", {}, Presence::Optional,
           [](In& in, R& r) {
             return read_optional(in, r.auth,
                                  [](In& i, AppServerHarnessAuth& v) { return read_record(i, auth_desc(), v); });
           }},
          {"host", {}, Presence::Optional,
           [](In& in, R& r) {
             return read_optional(in, r.host,
                                  [](In& i, AppServerHarnessHost& v) { return read_record(i, host_desc(), v); });
           }},
          {"release", {}, Presence::Optional,
           [](In& in, R& r) { return opt_enum<HarnessReleasePolicy>(kReleases)(in, r.release); }},
          {"metadata", {}, Presence::Optional,
           [](In& in, R& r) { return read_optional(in, r.metadata, read_json_map); }},
      }};
  return d;
}

JsonValue metadata_value(const JsonMap& m) {
  JsonValue v = JsonValue::object();
  for (const auto& [k, x] : m) v[k] = x;
  return v;
}

OrderedJson metadata_text(const JsonMap& m) {
  OrderedJson v = OrderedJson::object();
  for (const auto& [k, x] : m) v[k] = to_ordered(x);
  return v;
}

// Both forms share the layout; only the authentication differs.
template <class J>
J harness_object(const ResolvedHarnessConfig& config, bool with_credentials) {
  J v = J::object();
  if (const auto* p = config.pty()) {
    v["runtime"] = "pty";
    v["command"] = p->command;
    J args = J::array();
    for (const auto& a : p->args) args.push_back(a);
    v["args"] = std::move(args);
    if (p->cwd) v["cwd"] = *p->cwd;
    if (p->env) {
      J env = J::object();
      for (const auto& [k, x] : *p->env) env[k] = x;
      v["env"] = std::move(env);
    }
    if (p->session_id) v["sessionId"] = *p->session_id;
    if (p->delivery) {
      J d = J::object();
      if (p->delivery->mode) d["mode"] = to_string(*p->delivery->mode);
      if (p->delivery->format) d["format"] = to_string(*p->delivery->format);
      v["delivery"] = std::move(d);
    }
    if (p->metadata) {
      if constexpr (std::is_same_v<J, OrderedJson>) v["metadata"] = metadata_text(*p->metadata);
      else v["metadata"] = metadata_value(*p->metadata);
    }
    return v;
  }
  const auto* h = config.headless();
  v["runtime"] = "headless";
  v["driver"] = to_string(h->driver);
  v["protocol"] = h->protocol;
  v["endpoint"] = h->endpoint;
  v["sessionId"] = h->session_id;
  if (h->auth) {
    J a = J::object();
    a["type"] = to_string(h->auth->type);
    if (with_credentials) {
      if (h->auth->token) a["token"] = *h->auth->token;
      if (h->auth->username) a["username"] = *h->auth->username;
      if (h->auth->password) a["password"] = *h->auth->password;
    }
    v["auth"] = std::move(a);
  }
  if (h->host) {
    J o = J::object();
    if (h->host->ownership) o["ownership"] = to_string(*h->host->ownership);
    if (h->host->pid) o["pid"] = *h->host->pid;
    v["host"] = std::move(o);
  }
  if (h->release) v["release"] = to_string(*h->release);
  if (h->metadata) {
    if constexpr (std::is_same_v<J, OrderedJson>) v["metadata"] = metadata_text(*h->metadata);
    else v["metadata"] = metadata_value(*h->metadata);
  }
  return v;
}

}  // namespace

std::string_view to_string(PtyHarnessDeliveryMode) { return kModes[0]; }
std::string_view to_string(PtyHarnessDeliveryFormat) { return kFormats[0]; }
std::string_view to_string(HeadlessHarnessDriver) { return kDrivers[0]; }
std::string_view to_string(AppServerAuthType v) { return kAuthTypes[static_cast<size_t>(v)]; }
std::string_view to_string(AppServerHostOwnership v) { return kOwnerships[static_cast<size_t>(v)]; }
std::string_view to_string(HarnessReleasePolicy v) { return kReleases[static_cast<size_t>(v)]; }

ReadResult<ResolvedHarnessConfig> parse_resolved_harness_config(const JsonValue& given) {
  auto fail = [](std::string m) { return ReadFailure{JsonError{std::move(m), 0, 0}, {}, false}; };
  const JsonValue* rt = nullptr;
  if (given.is_object()) {
    auto it = given.find("runtime");
    if (it != given.end() && it->is_string()) rt = &*it;
  }
  if (!rt) return fail(msg::missing_field("runtime"));
  const std::string& runtime = rt->get_ref<const std::string&>();
  if (runtime == "pty") {
    auto r = read_value<PtyHarnessConfig>(given, [](In& in, PtyHarnessConfig& c) {
      return read_record(in, pty_desc(), c);
    });
    if (!r) return r.failure;
    return ResolvedHarnessConfig{std::move(*r.value)};
  }
  if (runtime == "headless" || runtime == "app_server") {
    JsonValue copy = given;
    if (runtime == "app_server") copy["driver"] = "app_server";
    auto r = read_value<HeadlessHarnessConfig>(copy, [](In& in, HeadlessHarnessConfig& c) {
      return read_record(in, headless_desc(), c);
    });
    if (!r) return r.failure;
    return ResolvedHarnessConfig{std::move(*r.value)};
  }
  return fail(msg::unknown_variant(runtime, kRuntimes));
}

bool read_resolved_harness_config(In& in, ResolvedHarnessConfig& out) {
  JsonValue v;
  if (!in.read_json(v)) return false;
  auto r = parse_resolved_harness_config(v);
  if (!r) return in.fail(r.error().message);
  out = std::move(*r.value);
  return true;
}

SpawnHarnessOutcome parse_spawn_harness_config(const JsonValue& request) {
  static const JsonValue kNothing;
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
    const JsonValue* m = member(obj, a);
    return m ? m : member(obj, b);
  };

  const JsonValue* id = either(agent, "harnessId", "harness_id");
  if (!id || !id->is_string()) id = either(&request, "harnessId", "harness_id");
  if (id && id->is_string() && !unicode::is_blank(id->get_ref<const std::string&>()))
    return {std::nullopt, std::string("harnessId is not supported by Vossmere spawns; send harnessConfig")};

  const JsonValue* config = either(agent, "harnessConfig", "harness_config");
  if (!config) config = either(&request, "harnessConfig", "harness_config");
  if (!config) return {};
  auto r = parse_resolved_harness_config(*config);
  if (!r) return {std::nullopt, "Invalid harnessConfig: " + r.error().message};
  return {std::move(*r.value), std::nullopt};
}

JsonValue resolved_harness_config_to_value(const ResolvedHarnessConfig& config) {
  return harness_object<JsonValue>(config, true);
}
OrderedJson resolved_harness_config_text(const ResolvedHarnessConfig& config) {
  return harness_object<OrderedJson>(config, false);
}

JsonValue pty_harness_delivery_to_value(const PtyHarnessDelivery& d) {
  JsonValue v = JsonValue::object();
  if (d.mode) v["mode"] = to_string(*d.mode);
  if (d.format) v["format"] = to_string(*d.format);
  return v;
}
JsonValue app_server_auth_to_value(const AppServerHarnessAuth& a) {
  JsonValue v = JsonValue::object();
  v["type"] = to_string(a.type);
  if (a.token) v["token"] = *a.token;
  if (a.username) v["username"] = *a.username;
  if (a.password) v["password"] = *a.password;
  return v;
}
JsonValue app_server_host_to_value(const AppServerHarnessHost& h) {
  JsonValue v = JsonValue::object();
  if (h.ownership) v["ownership"] = to_string(*h.ownership);
  if (h.pid) v["pid"] = *h.pid;
  return v;
}
JsonValue release_policy_to_value(HarnessReleasePolicy p) { return std::string(to_string(p)); }

}  // namespace atb::types
