/*
 * Checks the text that format_injection builds for an agent's terminal: a reminder block that says
 * how to reply, a newline, then a message line with sender, channel, workspace label and event id
 * before the body. Whole strings are compared where the layout matters, fragments where one rule
 * is at stake. sender_display_name, reply_channel and remove_keystroke_controls are also called
 * directly, so a wrong rule can be told apart from wrong assembly. After the target come two
 * flags, for the full block and for a worker already registered, then three optionals: worker
 * name, workspace id and workspace alias.
 */
#include "broker/terminal/injection.hpp"

#include <gtest/gtest.h>

using namespace atb::terminal;

namespace {

// Stands for an absent worker name, workspace id or workspace alias, depending on its position in
// the call.
const std::optional<std::string> kNone;

// Builds the long reminder expected when the full flag is true. The registration text and the
// workspace line are spliced in as they are, so each must bring its own closing newline; an empty
// workspace line leaves no gap. Nothing follows the closing tag, which is why callers add a
// newline before the message line.
std::string full_block(const std::string& reply_to_display, const std::string& reply_to,
                       const std::string& channel, const std::string& registration,
                       const std::string& workspace_line = "") {
  return "<system-reminder>\n"
         "Agent Trellan MCP tools are available for replies.\n" +
         registration + "- For direct replies to \"" + reply_to_display +
         "\", use mcp__agent-trellan__send_dm or agent-trellan.send_dm (to: \"" + reply_to +
         "\").\n"
         "- For channel replies, use mcp__agent-trellan__post_message or agent-trellan.post_message "
         "(channel: \"" +
         channel +
         "\").\n"
         "- For thread replies, use mcp__agent-trellan__reply_to_thread or agent-trellan.reply_to_thread.\n"
         "- To check unread messages/reactions, use mcp__agent-trellan__check_inbox or "
         "agent-trellan.check_inbox.\n"
         "- Self-termination is not automatic. Only call remove_agent(name: \"<your-agent-name>\") or output "
         "/exit on "
         "its own line when explicitly instructed to terminate.\n" +
         workspace_line + "</system-reminder>";
}

const std::string kPreRegistered =
    "You are pre-registered by the broker under your assigned worker name.\n"
    "Do not call mcp__agent-trellan__register_agent unless a send/reply fails with \"Not registered\".\n";

}  // namespace

// The channel loses its "#" in the reply hint but keeps it in the message line: "#general" gives
// channel "general" above and "in #general" below.
TEST(FormatInjection, CompactChannelMessage) {
  EXPECT_EQ(
      format_injection("alice", "e1", "hello team", "#general", false, true, kNone, kNone, kNone),
      "<system-reminder>Reply via Agent Trellan MCP: mcp__agent-trellan__send_dm/agent-trellan.send_dm (to: "
      "\"alice\") or mcp__agent-trellan__post_message/agent-trellan.post_message (channel: "
      "\"general\").</system-reminder>\n"
      "Trellan message from alice in #general [e1]: hello team");
}

TEST(FormatInjection, WorkspaceLabelInBracketAndFullBlock) {
  // The alias wins over the id and is trimmed first: " acme " with id "ws1" gives the label "acme
  // / e1", and the extra reminder line names acme too.
  EXPECT_EQ(
      format_injection("alice", "e1", "hi", "#general", true, true, kNone, std::string("ws1"),
                       std::string(" acme ")),
      full_block("alice", "alice", "general", kPreRegistered,
                 "- This message belongs to workspace \"acme\"; keep replies scoped to that workspace.\n") +
          "\nTrellan message from alice in #general [acme / e1]: hi");
  // A blank alias falls back to the id; both blank give no label.
  EXPECT_EQ(
      format_injection("a", "e2", "b", "bob", false, true, kNone, std::string("ws1"), std::string("  ")),
      "<system-reminder>Reply via Agent Trellan MCP: mcp__agent-trellan__send_dm/agent-trellan.send_dm (to: "
      "\"a\") or mcp__agent-trellan__post_message/agent-trellan.post_message (channel: "
      "\"general\").</system-reminder>\nTrellan message from a [ws1 / e2]: b");
  // With no label the separator goes as well, so the bracket holds just the event id.
  auto no_label =
      format_injection("a", "e2", "b", "bob", false, true, kNone, std::string(" "), std::string(""));
  EXPECT_NE(no_label.find("Trellan message from a [e2]: b"), std::string::npos) << no_label;
}

TEST(FormatInjection, RegistrationHints) {
  // The target "bob" is no channel, so the hint falls back to "general" and the message line has
  // no "in" part. Without a worker name the registration hint keeps a placeholder for the reader
  // to fill in.
  auto full = format_injection("alice", "e1", "x", "bob", true, false, kNone, kNone, kNone);
  EXPECT_EQ(full,
            full_block("alice", "alice", "general",
                       "This worker was not pre-registered by the broker.\n"
                       "Before replying, call mcp__agent-trellan__register_agent (name: \"<worker-name>\", "
                       "type: \"agent\").\n") +
                "\nTrellan message from alice [e1]: x");
  // The compact form puts the registration hint on the same line, before the closing tag, and
  // fills in the worker name it was given.
  auto compact = format_injection("alice", "e1", "x", "bob", false, false, std::string("w7"), kNone, kNone);
  EXPECT_NE(
      compact.find("(channel: \"general\"). If unregistered, call mcp__agent-trellan__register_agent(name: "
                   "\"w7\", type: \"agent\") first.</system-reminder>\n"),
      std::string::npos)
      << compact;
}

TEST(FormatInjection, SenderNamesAndReplyAddresses) {
  struct Case {
    std::string from;
    std::string display;
    std::string reply_to;
  };
  // A "human:" prefix is dropped from both the shown name and the reply address, unless just
  // blanks follow it. A "broker-" id is shown as Dashboard but must keep its raw form as the
  // address, or replies would go to a name nobody sent from. An empty suffix, an underscore or a
  // capital B leaves the name as it is.
  const Case cases[] = {
      {"human:carol", "carol", "carol"},           {"human:  ", "human:  ", "human:  "},
      {"broker-1a2B", "Dashboard", "broker-1a2B"}, {"broker-", "broker-", "broker-"},
      {"broker-a_b", "broker-a_b", "broker-a_b"},  {"Broker-abc", "Broker-abc", "Broker-abc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sender_display_name(c.from), c.display) << c.from;
    auto text = format_injection(c.from, "e", "m", "bob", false, true, kNone, kNone, kNone);
    EXPECT_NE(text.find("(to: \"" + c.reply_to + "\")"), std::string::npos) << text;
    EXPECT_NE(text.find("Trellan message from " + c.display + " [e]: m"), std::string::npos) << text;
  }
}

TEST(FormatInjection, ReplyChannelRules) {
  struct Case {
    std::string line;
    std::string target;
    std::optional<std::string> channel;
  };
  // The target is tried first, with trailing blanks cut but leading ones kept. Otherwise the
  // message line is searched: "[#x]" yields "#x" and "in #dev:" yields "#dev", without the bracket
  // or colon. A bare "#" in the text is passed over, so "[#] and in #y." goes on to "#y.", where
  // the full stop stays.
  const Case cases[] = {
      {"x", " #ops ", std::nullopt},  // a target not beginning with "#" is not a channel
      {"x", "#ops ", std::string("#ops")},
      {"x", "#", std::string("#")},
      {"Trellan message from a [e]: see [#x]", "bob", std::string("#x")},
      {"Trellan message from a [e]: see [#] and in #y.", "bob", std::string("#y.")},
      {"Trellan message from a [e]: posted in #dev: hi", "bob", std::string("#dev")},
      {"Trellan message from a [e]: in # x", "bob", std::nullopt},
      {"Trellan message from a [e]: plain", "bob", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(reply_channel(c.line, c.target), c.channel) << c.line;
  // The lone "#" target gives an empty channel name.
  EXPECT_NE(format_injection("a", "e", "m", "#", false, true, kNone, kNone, kNone).find("(channel: \"\")"),
            std::string::npos);
  // A direct message naming a channel in its body answers there.
  EXPECT_NE(format_injection("a", "e", "look in #x now", "bob", false, true, kNone, kNone, kNone)
                .find("(channel: \"x\")"),
            std::string::npos);
}

TEST(FormatInjection, ForwardedHeaderIsNotRepeated) {
  // The leading blanks keep this body from counting as a forwarded message, so it gets a header of
  // its own and is kept whole, trailing blanks included.
  auto text = format_injection("a", "e", "  Trellan message from z [q]: hi  ", "#c", false, true, kNone,
                               kNone, kNone);
  // The compact block is a single line, so whatever follows the first newline is the message line.
  EXPECT_EQ(text.substr(text.find('\n') + 1),
            "Trellan message from a in #c [e]:   Trellan message from z [q]: hi  ");
  // Here the body starts with the header words themselves. It becomes the message line as it
  // stands, without "in #c" or the new event id, and its trailing blanks are cut.
  text =
      format_injection("a", "e", "Trellan message from z [q]: hi  ", "#c", false, true, kNone, kNone, kNone);
  EXPECT_EQ(text.substr(text.find('\n') + 1), "Trellan message from z [q]: hi");
}

// Sender, target and body cannot type keystrokes into the agent's terminal.
TEST(FormatInjection, ControlCharactersAreRemovedFromOutsideText) {
  // The body literal is split after \x7f because a hex escape takes in following hex digits, and
  // the "e" of "end" would become part of it.
  auto text = format_injection("ev\x1b[2Jil\x03", "e1",
                               "line1\r\nline2\t\x1b]0;t\x07\x7f"
                               "end\x04",
                               "#gen\reral", false, true, kNone, kNone, kNone);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(text.find('\x03'), std::string::npos);
  EXPECT_EQ(text.find('\x7f'), std::string::npos);
  // Just the control bytes go; the printable rest of an escape sequence stays as plain text, so
  // ESC "[2J" leaves "[2J". Newline and tab survive, and "\r\n" becomes "\n".
  EXPECT_NE(text.find("Trellan message from ev[2Jil in #general [e1]: line1\nline2\t]0;tend"),
            std::string::npos)
      << text;
  // The last byte is the "d" of "end": \x04 is gone and no newline is added after the body.
  EXPECT_EQ(text.back(), 'd');
  // The event id, the workspace label and the worker's own name are cleaned alike.
  struct Case {
    std::string event_id;
    std::optional<std::string> workspace_id, workspace_alias, worker_name;
    bool full;
    std::string expected_part;
  };
  // The second row has an id but no alias, so the id is what appears in the label. The last two
  // rows differ in the space after register_agent, which the full block has and the compact one
  // lacks.
  const std::vector<Case> cases = {
      {"ev\r1", kNone, kNone, kNone, false, "Trellan message from a [ev1]: hi"},
      {"e\x1b[A2", std::string("ws\r9"), kNone, kNone, false, "Trellan message from a [ws9 / e[A2]: hi"},
      {"e3", kNone, std::string("ac\x03me\r"), kNone, true, "workspace \"acme\"; keep"},
      {"e4", kNone, kNone, std::string("wo\rrker\x7f"), true, "register_agent (name: \"worker\""},
      {"e5", kNone, kNone, std::string("wo\x1brker"), false, "register_agent(name: \"worker\""},
  };
  for (const auto& c : cases) {
    // The registered flag is false so that the worker name shows up in the registration hint.
    auto typed = format_injection("a", c.event_id, "hi", "bob", c.full, false, c.worker_name, c.workspace_id,
                                  c.workspace_alias);
    SCOPED_TRACE(typed);
    EXPECT_EQ(typed.find('\r'), std::string::npos);
    EXPECT_EQ(typed.find('\x1b'), std::string::npos);
    EXPECT_EQ(typed.find('\x03'), std::string::npos);
    EXPECT_EQ(typed.find('\x7f'), std::string::npos);
    EXPECT_NE(typed.find(c.expected_part), std::string::npos);
  }
  // The length of 9 is given because a view made from the bare literal would stop at the NUL byte.
  // Of the nine bytes NUL, \x1f and \x7f are dropped, which leaves six.
  EXPECT_EQ(remove_keystroke_controls(std::string_view("a\x00"
                                                       "b\nc\td\x1f\x7f",
                                                       9)),
            "ab\nc\td");
}

TEST(FormatInjection, C1ControlsAreCleanedLikeC0) {
  // In UTF-8 the range U+0080 to U+009F is the byte C2 followed by 80 to 9F. The last row shows
  // why bytes can't be dropped by value alone: U+3042 is E3 81 82, whose last two bytes fall in
  // that range yet belong to a letter that must stay.
  struct Case {
    std::string raw, cleaned;
  } cases[] = {
      {"a\u009b2Jb", "a2Jb"},                        // CSI
      {"\u0080x\u009f", "x"},                        // both ends of the range
      {"\u009d0;title\u009c", "0;title"},            // OSC ... ST
      {"caf\u00e9 \u00a0ok", "caf\u00e9 \u00a0ok"},  // just past the range stays
      {std::string("a\x9b"
                   "b"),
       "ab"},  // a lone byte of the range
      {"\u3042\u0085", "\u3042"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(remove_keystroke_controls(c.raw), c.cleaned);
    auto typed =
        format_injection("a", "e1", c.raw, "bob", false, false, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_NE(typed.find(c.cleaned), std::string::npos) << typed;
    // Looks for the two-byte forms. The lone \x9b row is covered by the equality check above.
    for (unsigned char b = 0x80; b <= 0x9F; ++b) {
      const char c1[] = {'\xc2', static_cast<char>(b), 0};
      EXPECT_EQ(typed.find(c1), std::string::npos) << int(b);
    }
  }
}
