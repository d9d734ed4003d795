/*
 * Works out which URL a client should use to reach a running broker and which key to send with it.
 * When the URL comes from an option or the environment, the connection file is consulted only for
 * a key, and trouble there just means no key. When the URL must come from the file, the same
 * trouble is returned as an error. Either way the file's contents are used only after its pid
 * passes the running-process check. Environment values, the working directory and that check come
 * through DiscoveryEnvironment, while the file is read directly.
 */
#include "broker/app/broker_discovery.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/file_bounds.hpp"
#include "common/read_file.hpp"
#include "common/platform.hpp"
#include "common/unicode.hpp"
#include "json/json.hpp"

namespace atb::app {

namespace fs = std::filesystem;

namespace {

constexpr const char* kBrokerUrlVar = "TRELLAN_BROKER_URL";
constexpr const char* kBrokerApiKeyVar = "TRELLAN_BROKER_API_KEY";
constexpr const char* kNotLocated =
    "could not locate broker connection. Pass --broker-url, set TRELLAN_BROKER_URL, or run from a directory "
    "containing .orlimbe/trellan/connection.json";

std::string without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// Turns a blank key into an absent one, so callers can test presence alone before sending it.
std::optional<std::string> unless_blank(std::optional<std::string> key) {
  if (key && unicode::is_blank(*key)) return std::nullopt;
  return key;
}

// `state_dir` replaces the whole ".orlimbe/trellan" path, not just its parent: "/run/x" gives
// "/run/x/connection.json", and `cwd` then plays no part.
fs::path connection_file(const std::optional<fs::path>& state_dir, const fs::path& cwd) {
  fs::path dir = state_dir ? *state_dir : cwd / ".orlimbe" / "trellan";
  return dir / "connection.json";
}

// The error_code overload keeps a failed lookup from throwing; a missing or unreachable path
// simply gives false.
bool is_existing_regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

Result<std::string> read_utf8_file(const fs::path& path) {
  // A runtime folder is the broker's: a link in the file's place is refused
  // as a FIFO or a device is, and the read is bounded.
  auto read = platform::read_outside_file(path, {file_bounds::kConnectionFile});
  if (!read.ok()) return std::move(read).error();
  // The result has two layers: an error for a failed read, and an empty optional reported here as
  // a missing file. That can still happen after the caller's existence check, since the file may
  // vanish in between.
  if (!*read) return Error(std::strerror(ENOENT));
  if (!unicode::is_valid_utf8(**read)) return Error("stream did not contain valid UTF-8");
  return std::move(**read);
}

// Whether the file was written by a broker that still runs: its "pid" names
// a running process that started before the file was last written (a later
// one got the id after the broker had gone). A file left by a broker that
// crashed must never send its key to whatever listens on its port now.
bool names_running_broker(const nlohmann::json& doc, const fs::path& file, const DiscoveryEnvironment& env) {
  if (!doc.is_object()) return false;
  auto pid = doc.find("pid");
  // Negative, fractional and quoted pids are turned away here, before `get` converts the value.
  if (pid == doc.end() || !pid->is_number_unsigned()) return false;
  auto value = pid->get<std::uint64_t>();
  // The range is checked before narrowing: 4294967297 would otherwise wrap to 1 and name an
  // unrelated process.
  if (value == 0 || value > UINT32_MAX) return false;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  const auto id = static_cast<std::uint32_t>(value);
  const auto written = static_cast<std::uint64_t>(st.st_mtime);
  // An empty std::function would throw when called, so an environment without its own check falls
  // back to the platform's.
  return env.process_running ? env.process_running(id, written) : platform::process_running(id, written);
}

Error not_running(const fs::path& file) {
  return Error("broker not running: " + file.string() + " names no running broker process");
}

// A member of another type, such as null or a number, is treated like a missing one, which spares
// callers a type exception.
std::optional<std::string> string_member(const nlohmann::json& doc, const char* key) {
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The file's key when it can be had; any failure on the way means none.
std::optional<std::string> key_from_file(const std::optional<fs::path>& state_dir,
                                         const DiscoveryEnvironment& env) {
  auto cwd = env.current_dir();
  if (!cwd.ok()) return std::nullopt;
  fs::path file = connection_file(state_dir, *cwd);
  if (!is_existing_regular_file(file)) return std::nullopt;
  auto text = read_utf8_file(file);
  if (!text.ok()) return std::nullopt;
  auto doc = json::json_value_from_slice(*text);
  if (!doc.ok()) return std::nullopt;
  // This must come before the key is taken, so that a stale file yields nothing.
  if (!names_running_broker(*doc, file, env)) return std::nullopt;
  auto key = string_member(*doc, "api_key");
  if (!key || unicode::is_blank(*key)) return std::nullopt;
  return key;
}

}  // namespace

DiscoveryEnvironment DiscoveryEnvironment::from_process() {
  DiscoveryEnvironment env;
  env.broker_url_var = platform::env_var(kBrokerUrlVar);
  env.api_key_var = platform::env_var(kBrokerApiKeyVar);
  // Kept as a callable so that the directory is looked up only when the connection file is needed,
  // and its failure cannot disturb a lookup that never gets that far.
  env.current_dir = []() -> Result<fs::path> {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return Error(ec.message());
    return cwd;
  };
  env.process_running = [](std::uint32_t pid, std::uint64_t started_by) {
    return platform::process_running(pid, started_by);
  };
  return env;
}

std::optional<std::string> resolve_broker_api_key(const std::optional<fs::path>& state_dir,
                                                  const std::optional<std::string>& api_key,
                                                  const DiscoveryEnvironment& env) {
  // A source that is present ends the search even if blank: an `api_key` of "  " gives no key, and
  // neither the variable nor the file is tried.
  if (api_key) return unless_blank(api_key);
  if (env.api_key_var) return unless_blank(env.api_key_var);
  return key_from_file(state_dir, env);
}

Result<BrokerConnection> resolve_broker_connection(const std::optional<std::string>& broker_url,
                                                   const std::optional<std::string>& api_key,
                                                   const std::optional<fs::path>& state_dir,
                                                   const DiscoveryEnvironment& env) {
  if (broker_url) {
    return BrokerConnection{without_trailing_slashes(*broker_url),
                            resolve_broker_api_key(state_dir, api_key, env)};
  }
  if (env.broker_url_var && !unicode::is_blank(*env.broker_url_var)) {
    return BrokerConnection{without_trailing_slashes(unicode::trim(*env.broker_url_var)),
                            resolve_broker_api_key(state_dir, api_key, env)};
  }
  auto cwd = env.current_dir();
  if (!cwd.ok()) return std::move(cwd).error().context("failed to read current directory");
  fs::path file = connection_file(state_dir, *cwd);
  if (!is_existing_regular_file(file)) return Error(kNotLocated);
  auto text = read_utf8_file(file);
  if (!text.ok()) return std::move(text).error().context("failed reading " + file.string());
  auto doc = json::json_value_from_slice(*text);
  if (!doc.ok()) return doc.error().to_error().context("failed parsing " + file.string());
  auto url = string_member(*doc, "url");
  // Tested before the pid, so a file lacking both a URL and a live broker is reported as missing
  // 'url'.
  if (!url) return Error("connection file missing 'url': " + file.string());
  if (!names_running_broker(*doc, file, env)) return not_running(file);
  std::optional<std::string> key;
  if (api_key) {
    key = api_key;
  } else if (env.api_key_var) {
    key = env.api_key_var;
  } else {
    // Taken from the document already parsed, so the URL and key come from the same read even if
    // the file is rewritten meanwhile.
    key = string_member(*doc, "api_key");
  }
  return BrokerConnection{without_trailing_slashes(*url), unless_blank(std::move(key))};
}

}  // namespace atb::app
