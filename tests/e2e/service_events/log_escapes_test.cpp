// Names and texts from the service reach the broker's log at debug level
// (the event, the sender, the target): the log holds only their escaped
// forms, never a control that would drive the terminal it is shown on.
#include <gtest/gtest.h>

#include "e2e/service_events/event_builders.hpp"
#include "e2e/service_events/service_run.hpp"

namespace atb_test {
namespace {

// The first control (C0 but line feed, DEL, C1 as UTF-8) of the text, as
// its offset; none when there is none.
std::optional<std::size_t> raw_control(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7f) return i;
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f) return i;
  }
  return std::nullopt;
}

TEST(LogEscapes, ControlsInASendersNameAndTextReachTheBrokerLogEscaped) {
  ServiceRun run(std::map<std::string, std::string>{{"NO_COLOR", "1"}});
  struct Case {
    std::string id;
    std::string from;
    std::string text;
  } cases[] = {
      {"esc-1", "ev\x1b]0;t\x07il", "title \x1b]0;owned\x07 set"},
      {"c1-1", "csi\u009b2J", "clear\u009b2J now"},
      {"del-1", "del\x7f\x7f", "rub\x7fout"},
  };
  for (const auto& c : cases) run.push(events::channel_message(c.id, "general", c.from, c.text));
  for (const auto& c : cases)
    ASSERT_TRUE(run.broker().wait_stderr("event_id=" + c.id)) << run.broker().stderr_text();
  const std::string log = run.broker().stderr_text();
  auto at = raw_control(log);
  EXPECT_FALSE(at) << "raw control at " << at.value_or(0) << ": "
                   << log.substr(at.value_or(0) > 80 ? at.value_or(0) - 80 : 0, 160);
  EXPECT_NE(log.find("from=\"ev\\u{1b}]0;t\\u{7}il\""), std::string::npos) << log;
  EXPECT_NE(log.find("from=\"csi\\u{9b}2J\""), std::string::npos) << log;
  EXPECT_NE(log.find("from=\"del\\u{7f}\\u{7f}\""), std::string::npos) << log;
}

}  // namespace
}  // namespace atb_test
