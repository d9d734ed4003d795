/*
 * Pins how an agent's spec, its restart policy and its channel names are read, written back or
 * refused with an exact message. Spec cases start from raw text through one helper, and failed
 * reads are mostly compared by their bare message. The restart policy is also read from an already
 * parsed value, because the two paths word some errors differently. Written output is checked in
 * two forms: compact text keeps the record's own field order, while the value form dumps its keys
 * sorted.
 */
#include "broker/types/agent_spec.hpp"

#include <gtest/gtest.h>

#include "json/json.hpp"

namespace atb::types {
namespace {

// Reads the bytes directly instead of a parsed value, so a repeated key or an extra array element
// still reaches the reader and can be refused.
auto agent_spec_from_text(std::string_view text) {
  return json::record_from_json_bytes<AgentSpec>(text);
}

// Only the message is returned, so the expectations carry no line or column. A read that succeeds
// gives "ok", which makes a wrongly accepted input show up as a plain string mismatch.
std::string read_error(const std::string& text) {
  auto r = agent_spec_from_text(text);
  return r.ok() ? std::string("ok") : r.error().message;
}

TEST(AgentSpecRead, MinimalObjectAndItsTextForms) {
  auto r = agent_spec_from_text(R"({"name":"a","runtime":"pty"})");
  ASSERT_TRUE(r.ok());
  const AgentSpec& s = *r;
  EXPECT_EQ(s.name, "a");
  EXPECT_FALSE(s.cli || s.provider || s.restart_policy || s.harness_config);
  EXPECT_TRUE(s.args.empty() && s.channels.empty());
  // An absent cli is still written as null and empty lists as [], while other unset fields such as
  // provider and restart_policy are left out.
  EXPECT_EQ(json::to_json_text_compact(s),
            R"({"name":"a","runtime":"pty","cli":null,"args":[],"channels":[]})");
  EXPECT_EQ(agent_spec_to_value(s).dump(),
            R"({"args":[],"channels":[],"cli":null,"name":"a","runtime":"pty"})");
}

struct ErrCase {
  const char* input;
  const char* message;
};
class AgentSpecErrors : public ::testing::TestWithParam<ErrCase> {};
TEST_P(AgentSpecErrors, Message) {
  EXPECT_EQ(read_error(GetParam().input), GetParam().message);
}
// Alternative spellings count as one field: session_id with sessionId is a duplicate, and so is
// harnessPlan with harness_config, even when the second value is null. The length in an array
// error need not be the number of elements sent: two elements give 6, the first position that may
// not be left out, while nine elements give 9.
INSTANTIATE_TEST_SUITE_P(
    Cases, AgentSpecErrors,
    ::testing::Values(
        ErrCase{R"({"name":"a"})", "missing field `runtime`"}, ErrCase{R"({})", "missing field `name`"},
        ErrCase{R"({"Name":"a","runtime":"pty"})", "missing field `name`"},
        ErrCase{R"({"name":"a","runtime":"pty","session_id":"x","sessionId":"y"})",
                "duplicate field `session_id`"},
        ErrCase{
            R"({"name":"a","runtime":"pty","harnessPlan":{"runtime":"pty","command":"c"},"harness_config":null})",
            "duplicate field `harnessConfig`"},
        ErrCase{R"({"name":"a","runtime":"pty","cli":null,"cli":"x"})", "duplicate field `cli`"},
        ErrCase{R"({"name":"a","runtime":null})", "expected value"},
        ErrCase{R"({"name":"a","runtime":"pty","provider":"codex"})",
                "unknown variant `codex`, expected `claude` or `opencode`"},
        ErrCase{R"({"name":"a","runtime":"docker"})",
                "unknown variant `docker`, expected `pty` or `headless`"},
        ErrCase{R"({"name":"a","runtime":"pty","args":null})", "invalid type: null, expected a sequence"},
        ErrCase{R"({"name":"a","runtime":"pty","harnessConfig":{"runtime":"PTY"}})",
                "unknown variant `PTY`, expected one of `pty`, `headless`, `app_server`"},
        ErrCase{R"(["a","pty"])", "invalid length 6, expected struct AgentSpec with 14 elements"},
        ErrCase{R"([])", "invalid length 0, expected struct AgentSpec with 14 elements"},
        ErrCase{R"(["a","pty",null,null,null,null,null,null,null])",
                "invalid length 9, expected struct AgentSpec with 14 elements"},
        ErrCase{R"("spec")", "invalid type: string \"spec\", expected struct AgentSpec"}));

// The input mixes the tolerated forms: an enum as a one-key map holding null, the sessionId and
// harness_plan spellings, and an unknown key with nested content that is skipped.
TEST(AgentSpecRead, AliasesNullsAndUnknownKeys) {
  auto r = agent_spec_from_text(
      R"({"name":"a","runtime":{"headless":null},"provider":null,"sessionId":"s","transport":{"x":[1]},)"
      R"("harness_plan":{"runtime":"pty","command":"c"},"restart_policy":{},"cli":null})");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const AgentSpec& s = *r;
  EXPECT_EQ(s.runtime, AgentRuntime::Headless);
  EXPECT_EQ(s.session_id, "s");
  ASSERT_TRUE(s.restart_policy);
  EXPECT_EQ(*s.restart_policy, RestartPolicy{});
  // Writing settles on one spelling per field, so sessionId comes back as session_id and
  // harness_plan as harnessConfig. The empty restart policy comes back with its defaults filled
  // in.
  EXPECT_EQ(
      json::to_json_text_compact(s),
      R"({"name":"a","runtime":"headless","cli":null,"session_id":"s",)"
      R"("harnessConfig":{"runtime":"pty","command":"c","args":[]},"args":[],"channels":[],)"
      R"("restart_policy":{"enabled":true,"max_restarts":5,"cooldown_ms":2000,"max_consecutive_failures":3}})");
  // A null policy means no policy at all, unlike {} above, which means a policy made of defaults.
  auto none = agent_spec_from_text(R"({"name":"a","runtime":"pty","restart_policy":null})");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->restart_policy);
}

// Eleven of the fourteen elements are enough here. Counting from 0, cli is at position 3 and
// shadow_mode at position 10, so reordering the record's fields would break files in this form.
TEST(AgentSpecRead, ArrayFormWithElevenElements) {
  auto r = agent_spec_from_text(R"(["a","pty",null,"claude",null,null,"m","/w","t","o","mode"])");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->cli, "claude");
  EXPECT_EQ(r->shadow_mode, "mode");
}

// Missing members take their defaults in both the object and the array form. maxRestarts is not an
// accepted spelling here: it is skipped as unknown, so max_restarts stays 5. The limit 4294967295
// is the largest u32, and one more is refused instead of wrapping.
TEST(RestartPolicy, DefaultsAndErrors) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"{}", R"({"enabled":true,"max_restarts":5,"cooldown_ms":2000,"max_consecutive_failures":3})"},
      {"[]", R"({"enabled":true,"max_restarts":5,"cooldown_ms":2000,"max_consecutive_failures":3})"},
      {R"({"enabled":false,"maxRestarts":1})",
       R"({"enabled":false,"max_restarts":5,"cooldown_ms":2000,"max_consecutive_failures":3})"},
      {"[false,1]", R"({"enabled":false,"max_restarts":1,"cooldown_ms":2000,"max_consecutive_failures":3})"},
      {R"({"max_restarts":4294967295})",
       R"({"enabled":true,"max_restarts":4294967295,"cooldown_ms":2000,"max_consecutive_failures":3})"},
      {R"({"max_restarts":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"enabled":"false"})", "invalid type: string \"false\", expected a boolean"},
      {R"({"enabled":null})", "invalid type: null, expected a boolean"},
      {R"({"cooldown_ms":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"cooldown_ms":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {"[true,1,2,3,4]", "invalid length 5, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct RestartPolicy"},
  };
  for (const auto& c : cases) {
    auto r = restart_policy_from_value(JsonValue::parse(c.in));
    std::string got = r.ok() ? json::to_json_text_compact(*r) : r.error().to_string();
    EXPECT_EQ(got, c.out) << c.in;
  }
  EXPECT_EQ(restart_policy_to_value(RestartPolicy{}).dump(),
            R"({"cooldown_ms":2000,"enabled":true,"max_consecutive_failures":3,"max_restarts":5})");
  // From text an extra element is a syntax error.
  auto spec = agent_spec_from_text(R"({"name":"a","runtime":"pty","restart_policy":[true,1,2,3,4]})");
  // Stops the test here if the read succeeded, since error() is used next.
  ASSERT_FALSE(spec.ok());
  EXPECT_EQ(spec.error().message, "trailing characters");
  auto dup = agent_spec_from_text(
      R"({"name":"a","runtime":"pty","restart_policy":{"enabled":true,"enabled":true}})");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().message, "duplicate field `enabled`");
}

TEST(ChannelNameRefusal, ValidNamesWithOrWithoutHashPassOthersSayWhy) {
  // No value means the name is accepted. Outer spaces and a leading # do not count against a name,
  // and "..." passes because only exactly "." and ".." are refused.
  for (const std::string name : {"general", "#general", " #ops ", "dev-team", "v1.2", "...", "caf\u00e9"})
    EXPECT_EQ(channel_name_refusal(name), std::nullopt) << name;
  struct Case {
    std::string name;
    std::string refusal;
  } cases[] = {
      {"", "channel name must not be empty"},
      {"  ", "channel name must not be empty"},
      {"#", "channel name must not be empty"},
      {" # ", "channel name must not be empty"},
      {"../../etc", "channel name '../../etc' must not contain '/' or be '.' or '..'"},
      {"#a/b", "channel name '#a/b' must not contain '/' or be '.' or '..'"},
      {"..", "channel name '..' must not contain '/' or be '.' or '..'"},
      {"#.", "channel name '#.' must not contain '/' or be '.' or '..'"},
      {"x\x1b[2Jy",
       "channel name 'x\\x1b[2Jy' must not contain control characters (NUL, line breaks, tabs, escapes)"},
      {"q\u009b2J",
       "channel name 'q\\u009b2J' must not contain control characters (NUL, line breaks, tabs, escapes)"},
      {"a\tb", "channel name 'a\\x09b' must not contain control characters (NUL, line breaks, tabs, escapes)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(channel_name_refusal(c.name), c.refusal) << c.name;
    // The bad name stands second, so the list check has to go past a valid entry and must return
    // the same text as the single check.
    EXPECT_EQ(channel_list_refusal({"general", c.name}), c.refusal) << c.name;
  }
  EXPECT_EQ(channel_list_refusal({"general", "#ops"}), std::nullopt);
}

}  // namespace
}  // namespace atb::types
