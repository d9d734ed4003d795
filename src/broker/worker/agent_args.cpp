/*
 * Validates app-server settings and reads or edits agent command lines without running anything.
 * The command-line readers walk the argument list from left to right, and those for Codex share
 * one notion of which options consume the next argument, so that a value is not mistaken for a
 * subcommand or a prompt. Only ensure_claude_session_id and replace_model_arg change the list they
 * are given.
 */
#include "broker/worker/agent_args.hpp"

#include <boost/url/parse.hpp>

#include <nlohmann/json.hpp>

#include "common/platform.hpp"
#include "common/unicode.hpp"

namespace atb::worker {

namespace {

bool starts_with(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

bool is_loopback_host(std::string_view host) {
  return unicode::equals_ignore_ascii_case(host, "localhost") || host == "127.0.0.1" || host == "[::1]" ||
         host == "::1";
}

// Two-character options that take a value, and the long ones.
bool takes_value(std::string_view arg) {
  // Short options are matched here because codex_option_takes_value knows only the long ones.
  if (arg.size() == 2) return arg == "-m" || arg == "-c" || arg == "-s";
  return codex_option_takes_value(arg);
}

}  // namespace

// Checks run in a fixed order and the first failure is returned. Protocol, endpoint and session id
// are trimmed for the checks, but `harness` itself is not changed, so later users still see the
// untrimmed text.
Result<void> validate_app_server_endpoint(const types::HeadlessHarnessConfig& harness) {
  auto protocol = unicode::to_ascii_lower(unicode::trim(harness.protocol));
  if (protocol != "opencode")
    return Error("unsupported app_server protocol '" + harness.protocol + "' (supported: opencode)");
  auto endpoint = unicode::trim(harness.endpoint);
  if (endpoint.empty()) return Error("app_server endpoint is required");
  auto parsed = boost::urls::parse_absolute_uri(endpoint);
  if (!parsed) {
    return Error(parsed.error().message()).context("invalid app_server endpoint '" + harness.endpoint + "'");
  }
  auto scheme = unicode::to_ascii_lower(parsed->scheme());
  if (scheme != "http" && scheme != "https")
    return Error("invalid app_server endpoint scheme '" + scheme + "' (expected http or https)");
  // The presence of `auth` is what counts, so even type None is refused over http to a host that
  // is not loopback.
  if (harness.auth && scheme == "http" && !is_loopback_host(std::string(parsed->encoded_host_address()))) {
    return Error("app_server auth requires https unless the endpoint is loopback: " + harness.endpoint);
  }
  if (unicode::trim(harness.session_id).empty()) return Error("app_server sessionId is required");
  if (harness.host && harness.host->ownership == types::AppServerHostOwnership::BrokerOwned)
    return Error("broker-owned app_server hosts are not supported yet");
  if (harness.auth) {
    const auto& auth = *harness.auth;
    // Absent and whitespace-only credentials are treated alike.
    auto blank = [](const std::optional<std::string>& v) { return !v || unicode::is_blank(*v); };
    switch (auth.type) {
      case types::AppServerAuthType::Bearer:
        if (blank(auth.token)) return Error("app_server bearer auth requires token");
        break;
      case types::AppServerAuthType::Basic:
        if (blank(auth.username)) return Error("app_server basic auth requires username");
        if (blank(auth.password)) return Error("app_server basic auth requires password");
        break;
      case types::AppServerAuthType::None:
        break;
    }
  }
  return ok();
}

std::string app_server_session_url(std::string_view endpoint, std::string_view session_id,
                                   std::optional<std::string_view> suffix) {
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
  static const char* hex = "0123456789ABCDEF";
  std::string out(endpoint);
  out += "/session/";
  // Iterating as unsigned char keeps the table index within 0 to 15 for bytes above 0x7F. The id
  // "a/b" becomes "a%2Fb", so it stays a single path segment.
  for (unsigned char c : session_id) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  // The suffix is appended as given, without encoding, so its slashes remain separators.
  if (suffix && !suffix->empty()) {
    out += '/';
    out += *suffix;
  }
  return out;
}

// The first bare occurrence settles the answer: if what follows is missing or starts with '-', the
// result is nullopt and later occurrences are not looked at. An empty next argument does count as
// a value.
std::optional<std::string> find_option_value(const ArgList& args, std::string_view option) {
  const std::string with_eq = std::string(option) + "=";
  for (size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    if (a == option) {
      if (i + 1 < args.size() && (args[i + 1].empty() || args[i + 1].front() != '-')) return args[i + 1];
      return std::nullopt;
    }
    // "--opt=" with nothing after it is passed over and the scan goes on.
    if (a.size() > with_eq.size() && starts_with(a, with_eq)) return a.substr(with_eq.size());
  }
  return std::nullopt;
}

// Returns the session id the command line will use, adding a new one only when no argument already
// selects a session. A nullopt means a session option is present but its id cannot be read from
// it.
std::optional<std::string> ensure_claude_session_id(ArgList& args) {
  if (auto v = find_option_value(args, "--session-id")) return v;
  // The option is present without a usable value; appending another would give the command two.
  for (const auto& a : args)
    if (a == "--session-id" || starts_with(a, "--session-id=")) return std::nullopt;
  if (auto v = find_option_value(args, "--resume")) return v;
  if (auto v = find_option_value(args, "-r")) return v;
  // A bare resume or continue picks a session whose id is not in the arguments, so the list is
  // left alone.
  for (const auto& a : args) {
    for (std::string_view opt : {"--resume", "-r", "--continue", "-c"}) {
      if (a == opt || starts_with(a, std::string(opt) + "=")) return std::nullopt;
    }
  }
  auto id = platform::random_uuid();
  args.push_back("--session-id");
  args.push_back(id);
  return id;
}

bool codex_option_takes_value(std::string_view arg) {
  // "--model=x" carries its own value, so the next argument must not be skipped.
  if (arg.find('=') != std::string_view::npos) return false;
  for (std::string_view o : {"--cd", "--cwd", "--model", "--config", "--profile", "--sandbox",
                             "--approval-policy", "--ask-for-approval"})
    if (arg == o) return true;
  return false;
}

// Finds the first "resume" or "fork" that is not an option's value. {"-m","x","resume","abc"}
// gives Session "abc"; {"resume","--last"} gives Latest; without either word the kind is None.
CodexResumeTarget codex_resume_target(const ArgList& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    if (a == "--") return {};
    if (a.size() == 2) {
      // Steps over the value, so that "-m resume" is not read as the subcommand.
      if (takes_value(a)) ++i;
      continue;
    }
    if (a.size() > 2 && codex_option_takes_value(a)) {
      ++i;
      continue;
    }
    if (a == "resume" || a == "fork") {
      if (i + 1 < args.size()) {
        const auto& next = args[i + 1];
        // An empty argument is taken as a session id and must be tested before front() is called
        // on it.
        if (next.empty() || (next != "--last" && next.front() != '-'))
          return {CodexResumeTarget::Kind::Session, next};
      }
      return {CodexResumeTarget::Kind::Latest, {}};
    }
  }
  return {};
}

// "--" and an empty argument both count as positional. {"--model","x"} gives false,
// {"--model=x","hi"} gives true.
bool codex_has_positional(const ArgList& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    if (a == "--" || a.empty() || a.front() != '-') return true;
    if (takes_value(a)) ++i;
  }
  return false;
}

bool has_model_flag(const ArgList& args) {
  for (const auto& a : args)
    if (a == "-m" || a == "--model" || starts_with(a, "--model=") || starts_with(a, "-m=")) return true;
  return false;
}

// True if any occurrence names `model`, even when another names a different one.
bool has_model_value(const ArgList& args, std::string_view model) {
  for (size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    if ((a == "-m" || a == "--model") && i + 1 < args.size() && args[i + 1] == model) return true;
    if (a == "--model=" + std::string(model) || a == "-m=" + std::string(model)) return true;
  }
  return false;
}

// Rewrites every exact match in both spellings. Replacing "a" by "b" turns {"-m","a","--model=a"}
// into {"-m","b","--model=b"} and returns true; other models stay as they are.
bool replace_model_arg(ArgList& args, std::string_view old_model, std::string_view new_model) {
  bool changed = false;
  for (size_t i = 0; i < args.size(); ++i) {
    auto& a = args[i];
    if (a == "-m" || a == "--model") {
      if (i + 1 < args.size()) {
        if (args[i + 1] == old_model) {
          args[i + 1] = std::string(new_model);
          changed = true;
        }
        // Skips the value whether or not it matched, so it is never examined as an option itself.
        ++i;
      }
      continue;
    }
    for (std::string_view prefix : {"--model=", "-m="}) {
      if (a == std::string(prefix) + std::string(old_model)) {
        a = std::string(prefix) + std::string(new_model);
        changed = true;
      }
    }
  }
  return changed;
}

ModelListing parse_codex_model_list(std::string_view text, std::string_view model) {
  // The `false` turns off exceptions: malformed text gives a discarded value, reported as
  // Unreadable.
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return ModelListing::Unreadable;
  auto models = value.find("models");
  if (models == value.end() || !models->is_array()) return ModelListing::Unreadable;
  for (const auto& entry : *models) {
    if (!entry.is_object()) continue;
    const nlohmann::json* id = nullptr;
    // The first key present is the entry's id, even if its type is wrong; later keys are then not
    // tried.
    for (const char* key : {"slug", "id", "model"}) {
      auto it = entry.find(key);
      if (it != entry.end()) {
        id = &*it;
        break;
      }
    }
    if (!id || !id->is_string() || id->get<std::string>() != model) continue;
    // A match with a non-null "upgrade" does not count as listed, but the search continues, so a
    // later entry with the same id can still succeed.
    auto upgrade = entry.find("upgrade");
    if (upgrade == entry.end() || upgrade->is_null()) return ModelListing::Listed;
  }
  return ModelListing::NotListed;
}

}  // namespace atb::worker
