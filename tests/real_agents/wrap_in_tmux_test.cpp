// Wrap mode with a real agent program in a real terminal (a tmux pane, left
// in line mode as a shell leaves it): the agent is drawn at the pane's size,
// keys typed into the pane reach it as typed, a message from the service is
// typed into it and becomes a prompt of its own, and none of the terminal's
// answers to the program's queries ever shows in its input or is sent with a
// prompt.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/wrap/wrap_fixture.hpp"
#include "fakes/process_runner.hpp"
#include "real_agents/home_seeds.hpp"
#include "real_agents/real_agent_run.hpp"

namespace atb_test::real_agents {
namespace {

// '...' for a POSIX shell.
std::string sh_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// One tmux server of its own (its socket in the test's folder) with one pane
// of a fixed size running `command`.
class TmuxPane {
 public:
  TmuxPane(const fs::path& socket, const std::string& command, int cols, int rows) : socket_(socket.string()) {
    ok_ = tmux({"new-session", "-d", "-s", "wrap", "-x", std::to_string(cols), "-y", std::to_string(rows),
                command})
              .exit_code == 0;
  }
  ~TmuxPane() { tmux({"kill-server"}); }
  bool ok() const { return ok_; }

  // The pane's text as shown, one line per row.
  std::string screen() { return tmux({"capture-pane", "-p", "-t", "wrap"}).out; }
  bool wait_screen(const std::function<bool(const std::string&)>& shows, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (shows(screen())) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }
  bool wait_text(const std::string& needle, std::chrono::seconds limit = 60s) {
    return wait_screen([&](const std::string& s) { return s.find(needle) != std::string::npos; }, limit);
  }
  // Keys as a person types them, one by one.
  void type(const std::string& text) {
    for (char c : text) {
      tmux({"send-keys", "-t", "wrap", "-l", std::string(1, c)});
      std::this_thread::sleep_for(30ms);
    }
  }
  void key(const std::string& name) { tmux({"send-keys", "-t", "wrap", name}); }

 private:
  RunResult tmux(std::vector<std::string> args) {
    RunOptions o;
    o.args = {"-u", "-S", socket_};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.timeout = 10s;
    // The pane runs its command through this shell (the sandbox's user has none of its own).
    o.env["SHELL"] = "/bin/sh";
    return run_program("/usr/bin/tmux", o);
  }

  std::string socket_;
  bool ok_ = false;
};

// The longest run of the box-drawing rule character on one row.
std::size_t widest_rule(const std::string& screen) {
  const std::string rule = "\xE2\x94\x80";  // ─
  std::size_t best = 0, run = 0;
  for (std::size_t i = 0; i < screen.size();) {
    if (screen.compare(i, rule.size(), rule) == 0) {
      best = std::max(best, ++run);
      i += rule.size();
    } else {
      run = 0;
      ++i;
    }
  }
  return best;
}

// What a terminal's answer to a query leaves when it is shown as text.
bool shows_a_terminal_answer(const std::string& text) {
  for (const char* piece : {"^[", "[?1;2c", "[?6c", "tmux 3", "P>|", "\x1b"})
    if (text.find(piece) != std::string::npos) return true;
  return false;
}

TEST(WrapInTmux, ClaudeCodeIsCleanAtThePaneSizeAndTakesTypedAndInjectedPrompts) {
  WrapWorld world;
  RefusingVendor vendor;
  const fs::path root = world.dir.path();
  const fs::path home = root / "home", project = root / "project";
  seed_claude(home, project);

  // The session's environment, written into the script the pane runs.
  auto o = world.options({"claude"});
  const char* path = std::getenv("PATH");
  o.env["PATH"] = path ? path : "/usr/bin:/bin";
  o.env["ANTHROPIC_BASE_URL"] = vendor.url();
  o.env["TRELLAN_AGENT_NAME"] = "wrapped";
  o.env.erase("NO_COLOR");
  std::string script = "cd " + sh_quoted(o.cwd) + " || exit 9\n";
  for (const auto& name : o.unset) script += "unset " + name + "\n";
  for (const auto& [k, v] : o.env) script += "export " + k + "=" + sh_quoted(v) + "\n";
  script += "exec " + sh_quoted(broker_binary()) + " wrap claude 2>" + sh_quoted(o.stderr_path) + "\n";
  write_file(root / "session.sh", script);
  auto err_text = [&] { return file_text(o.stderr_path); };

  TmuxPane pane(root / "tmux.sock", "sh " + sh_quoted((root / "session.sh").string()), 120, 40);
  ASSERT_TRUE(pane.ok());
  auto context = [&] { return "--- pane\n" + pane.screen() + "\n--- wrap's standard error (tail)\n" +
                              err_text().substr(err_text().size() > 6000 ? err_text().size() - 6000 : 0); };

  // Claude Code's input row, between rules drawn across the whole pane.
  ASSERT_TRUE(pane.wait_text("\xE2\x9D\xAF", 90s)) << context();  // ❯
  // The terminal's answers come at once; give a late one time to show.
  std::this_thread::sleep_for(3s);
  const std::size_t width = widest_rule(pane.screen());
  EXPECT_TRUE(width >= 110 && width <= 120) << "drawn " << width << " columns wide\n" << context();
  EXPECT_FALSE(shows_a_terminal_answer(pane.screen())) << context();

  const std::string typed = "typed by hand KEYX" + std::to_string(::getpid());
  pane.type(typed);
  ASSERT_TRUE(pane.wait_text(typed, 30s)) << context();
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(shows_a_terminal_answer(pane.screen())) << context();
  pane.key("Enter");
  // Its own prompt, exactly as typed.
  auto recorded_typed = [&] { return recorded_texts(home / ".claude", typed); };
  for (int i = 0; i < 300 && recorded_typed().empty(); ++i) std::this_thread::sleep_for(200ms);
  auto typed_records = recorded_typed();
  ASSERT_FALSE(typed_records.empty()) << context();
  for (const auto& r : typed_records) {
    EXPECT_FALSE(shows_a_terminal_answer(r)) << r;
    EXPECT_EQ(r.find(typed), r.rfind(typed)) << r;
  }

  // A message from the service, typed into the agent by the session.
  const std::string marker = "INJECTED" + std::to_string(::getpid());
  ASSERT_TRUE(world.push({{"type", "message.created"},
                          {"channel", "general"},
                          {"text", "please note " + marker},
                          {"from", "alice"},
                          {"event_id", "ev-tmux-1"}}));
  auto verified = [&] { return err_text().find("wrap: delivery echo verified") != std::string::npos; };
  for (int i = 0; i < 300 && !verified(); ++i) std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(verified()) << context();
  auto recorded_injected = [&] { return recorded_texts(home / ".claude", marker); };
  for (int i = 0; i < 300 && recorded_injected().empty(); ++i) std::this_thread::sleep_for(200ms);
  auto injected = recorded_injected();
  ASSERT_FALSE(injected.empty()) << context();
  for (const auto& r : injected) {
    EXPECT_FALSE(shows_a_terminal_answer(r)) << r;
    EXPECT_EQ(r.find(typed), std::string::npos) << "typed with the earlier prompt: " << r;
  }
  EXPECT_FALSE(shows_a_terminal_answer(pane.screen())) << context();

  // Ctrl-C reaches Claude Code as a key (it clears the input, then ends on
  // a second press), and the session ends with it.
  auto ended = [&] { return err_text().find("[agent-trellan] session ended") != std::string::npos; };
  for (int i = 0; i < 8 && !ended(); ++i) {
    pane.key("C-c");
    std::this_thread::sleep_for(700ms);
  }
  for (int i = 0; i < 50 && !ended(); ++i) std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(ended()) << context();
}

}  // namespace
}  // namespace atb_test::real_agents
