/*
 * Checks the helpers that validate an app-server endpoint, build its session URL, and read or
 * rewrite argument lists for claude and codex. Most tests keep a table of inputs with expected
 * results and run the same helper over each row, so new behaviour is usually pinned by adding a
 * row. Two small builders fill the config structs with values that pass, and a row then changes
 * just the part it is about. Some helpers edit the argument list in place, and those tests compare
 * the list itself as well as the returned value.
 */
#include <gtest/gtest.h>

#include "broker/worker/agent_args.hpp"

namespace {

using namespace atb::worker;
using atb::types::AppServerAuthType;
using atb::types::AppServerHarnessAuth;
using atb::types::AppServerHarnessHost;
using atb::types::AppServerHostOwnership;
using atb::types::HeadlessHarnessConfig;

// The default session keeps rows about protocol, endpoint or auth from failing on a blank session
// id. Auth and host are left untouched here and are added by the lambdas in the test.
HeadlessHarnessConfig harness(std::string protocol, std::string endpoint, std::string session = "s1") {
  HeadlessHarnessConfig h;
  h.protocol = std::move(protocol);
  h.endpoint = std::move(endpoint);
  h.session_id = std::move(session);
  return h;
}

AppServerHarnessAuth auth(AppServerAuthType type, std::optional<std::string> token = {},
                          std::optional<std::string> user = {}, std::optional<std::string> pass = {}) {
  return AppServerHarnessAuth{type, std::move(token), std::move(user), std::move(pass)};
}

struct EndpointCase {
  HeadlessHarnessConfig config;
  std::string error;  // empty: accepted
};

TEST(AppServerEndpoint, ChecksInOrder) {
  auto with_auth = [](HeadlessHarnessConfig h, AppServerHarnessAuth a) {
    h.auth = std::move(a);
    return h;
  };
  // An absent ownership is passed through as it is, so a host that states none can be told apart
  // from an attached or a broker-owned one.
  auto with_host = [](HeadlessHarnessConfig h, std::optional<AppServerHostOwnership> o) {
    h.host = AppServerHarnessHost{o, 42};
    return h;
  };
  std::vector<EndpointCase> cases = {
      {harness("  OpenCode ", "http://10.0.0.5:4096"), ""},
      {harness("acp", "http://localhost"), "unsupported app_server protocol 'acp' (supported: opencode)"},
      {harness("opencode", "   "), "app_server endpoint is required"},
      {harness("opencode", "ftp://host/x"),
       "invalid app_server endpoint scheme 'ftp' (expected http or https)"},
      {with_auth(harness("opencode", "http://10.0.0.5:4096"), auth(AppServerAuthType::None)),
       "app_server auth requires https unless the endpoint is loopback: http://10.0.0.5:4096"},
      {with_auth(harness("opencode", "http://LocalHost:1"), auth(AppServerAuthType::Bearer, "t")), ""},
      {with_auth(harness("opencode", "http://[::1]:1"), auth(AppServerAuthType::None)), ""},
      {with_auth(harness("opencode", "https://x", "  "), auth(AppServerAuthType::None)),
       "app_server sessionId is required"},
      {with_host(harness("opencode", "https://x"), AppServerHostOwnership::BrokerOwned),
       "broker-owned app_server hosts are not supported yet"},
      {with_host(harness("opencode", "https://x"), AppServerHostOwnership::Attached), ""},
      {with_host(harness("opencode", "https://x"), std::nullopt), ""},
      {with_auth(harness("opencode", "https://x"), auth(AppServerAuthType::Bearer, " ")),
       "app_server bearer auth requires token"},
      {with_auth(harness("opencode", "https://x"), auth(AppServerAuthType::Basic)),
       "app_server basic auth requires username"},
      {with_auth(harness("opencode", "https://x"), auth(AppServerAuthType::Basic, {}, "u", " ")),
       "app_server basic auth requires password"},
  };
  for (const auto& c : cases) {
    auto r = validate_app_server_endpoint(c.config);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, which is exactly when
      // there is an error to read.
      EXPECT_TRUE(r.ok()) << c.config.endpoint << ": " << r.error().chain_text();
    } else {
      ASSERT_FALSE(r.ok()) << c.config.endpoint;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// The message quotes the raw endpoint, while the parser's own text is kept apart as a single
// cause.
TEST(AppServerEndpoint, UnparsableUrlCarriesTheParserMessage) {
  auto r = validate_app_server_endpoint(harness("opencode", "not a url"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid app_server endpoint 'not a url'");
  EXPECT_EQ(r.error().causes().size(), 1u);
}

// The session id is encoded as one path segment, so its slash becomes %2F instead of splitting the
// path, and unreserved characters such as ~ stay as they are. An empty suffix acts like an absent
// one and leaves no trailing slash.
TEST(AppServerSessionUrl, TrimsSlashesAndEncodes) {
  EXPECT_EQ(app_server_session_url("http://h:1///", "a b/c", std::string_view("prompt_async")),
            "http://h:1/session/a%20b%2Fc/prompt_async");
  EXPECT_EQ(app_server_session_url("http://h", "x-._~", std::nullopt), "http://h/session/x-._~");
  EXPECT_EQ(app_server_session_url("http://h", "x", std::string_view("")), "http://h/session/x");
}

TEST(ClaudeSession, Table) {
  struct Case {
    ArgList args;
    std::optional<std::string> id;  // "NEW": a fresh id is appended
    bool appended;
  };
  // An id is added only when no session flag is present. A flag that lacks its value, as in
  // "--session-id" followed by "--verbose", gives no id but still blocks the addition, and so does
  // "--continue".
  std::vector<Case> cases = {
      {{"--session-id", "abc"}, "abc", false},
      {{"--session-id=abc"}, "abc", false},
      {{"--session-id", "--verbose"}, std::nullopt, false},
      {{"--resume", "r1"}, "r1", false},
      {{"-r=r2"}, "r2", false},
      {{"--resume", "--verbose"}, std::nullopt, false},
      {{"--continue"}, std::nullopt, false},
      {{"-c"}, std::nullopt, false},
      {{"--model", "opus"}, "NEW", true},
      {{}, "NEW", true},
  };
  // Rows are copied because the helper changes the argument list it is given.
  for (auto c : cases) {
    auto before = c.args;
    auto id = ensure_claude_session_id(c.args);
    if (c.appended) {
      ASSERT_TRUE(id);
      // A hyphenated UUID has 36 characters. For {"--model", "opus"} the list grows from 2 to 4,
      // with the flag at index 2 and the id at index 3.
      EXPECT_EQ(id->size(), 36u);
      ASSERT_EQ(c.args.size(), before.size() + 2);
      EXPECT_EQ(c.args[before.size()], "--session-id");
      EXPECT_EQ(c.args.back(), *id);
    } else {
      EXPECT_EQ(id, c.id);
      EXPECT_EQ(c.args, before);
    }
  }
}

TEST(CodexArgs, ResumeTargetAndPositionals) {
  using K = CodexResumeTarget::Kind;
  struct Case {
    ArgList args;
    K kind;
    std::string id;
    bool positional;
  };
  // A word that is the value of a known option is no subcommand, so "--model resume" has neither
  // target nor positional, while "-x" is not known to take a value and leaves "resume" in force.
  // An empty id stays a Session target; a missing one, or a flag in its place, means Latest.
  std::vector<Case> cases = {
      {{"resume", "s1"}, K::Session, "s1", true},
      {{"fork", ""}, K::Session, "", true},
      {{"resume", "--last"}, K::Latest, "", true},
      {{"resume"}, K::Latest, "", true},
      {{"--model", "resume"}, K::None, "", false},
      {{"-m", "gpt-5.5", "--full-auto"}, K::None, "", false},
      {{"-c", "x=1", "-s", "ro"}, K::None, "", false},
      {{"--", "resume", "s1"}, K::None, "", true},
      {{"fix the bug"}, K::None, "", true},
      {{"--model=m", "exec"}, K::None, "", true},
      {{"-x", "resume", "id"}, K::Session, "id", true},
  };
  for (const auto& c : cases) {
    auto t = codex_resume_target(c.args);
    EXPECT_EQ(t.kind, c.kind) << ::testing::PrintToString(c.args);
    EXPECT_EQ(t.session_id, c.id);
    EXPECT_EQ(codex_has_positional(c.args), c.positional) << ::testing::PrintToString(c.args);
  }
  EXPECT_TRUE(codex_option_takes_value("--sandbox"));
  EXPECT_FALSE(codex_option_takes_value("--model=x"));
  EXPECT_FALSE(codex_option_takes_value("--full-auto"));
}

TEST(ModelArgs, FlagValueAndRewrite) {
  EXPECT_TRUE(has_model_flag({"-m", "x"}));
  EXPECT_TRUE(has_model_flag({"--model=x"}));
  EXPECT_TRUE(has_model_flag({"-m=x"}));
  // The flag must match whole or be followed by "=", so a longer name with the same start does not
  // count.
  EXPECT_FALSE(has_model_flag({"--models"}));
  EXPECT_TRUE(has_model_value({"--model", "gpt-5.5"}, "gpt-5.5"));
  EXPECT_TRUE(has_model_value({"-m=gpt-5.5"}, "gpt-5.5"));
  EXPECT_FALSE(has_model_value({"--model", "GPT-5.5"}, "gpt-5.5"));

  // Only values tied to a model flag change, in both spellings and at each occurrence. The bare
  // "gpt-5.5" after "-m other" is a plain argument and must survive, which is why the second call
  // finds nothing to replace.
  ArgList args{"--model=gpt-5.5", "-m", "gpt-5.5", "-m", "other", "gpt-5.5", "-m=gpt-5.5"};
  EXPECT_TRUE(replace_model_arg(args, "gpt-5.5", "gpt-5.4"));
  EXPECT_EQ(args, (ArgList{"--model=gpt-5.4", "-m", "gpt-5.4", "-m", "other", "gpt-5.5", "-m=gpt-5.4"}));
  EXPECT_FALSE(replace_model_arg(args, "gpt-5.5", "gpt-5.4"));
  // The first occurrence decides: its missing value is not made up for by the later "--resume x".
  EXPECT_EQ(find_option_value({"--resume", "--verbose", "--resume", "x"}, "--resume"), std::nullopt);
  EXPECT_EQ(find_option_value({"--resume="}, "--resume"), std::nullopt);
  EXPECT_EQ(find_option_value({"a", "--resume=z"}, "--resume"), "z");
}

TEST(CodexModelList, Readings) {
  struct Case {
    std::string text;
    ModelListing expected;
  };
  // A present slug outranks id, so a matching id beside slug "other" is NotListed. A null upgrade
  // counts as none, while a named one hides the model. A non-string slug is merely no match;
  // Unreadable is kept for text that is not JSON or has no models array.
  std::vector<Case> cases = {
      {R"({"models":[{"slug":"gpt-5.5"}]})", ModelListing::Listed},
      {R"({"models":[{"slug":"gpt-5.5","upgrade":null}]})", ModelListing::Listed},
      {R"({"models":[{"slug":"gpt-5.5","upgrade":"gpt-6"}]})", ModelListing::NotListed},
      {R"({"models":[{"id":"gpt-5.5"}]})", ModelListing::Listed},
      {R"({"models":[{"model":"gpt-5.5"}]})", ModelListing::Listed},
      {R"({"models":[{"slug":"other","id":"gpt-5.5"}]})", ModelListing::NotListed},
      {R"({"models":[{"slug":5}]})", ModelListing::NotListed},
      {R"({"models":{}})", ModelListing::Unreadable},
      {R"([1])", ModelListing::Unreadable},
      {"not json", ModelListing::Unreadable},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_codex_model_list(c.text, "gpt-5.5"), c.expected) << c.text;
}

}  // namespace
