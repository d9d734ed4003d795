// A persistent broker's pending-deliveries file: left alone while its table
// stays the same, however many ticks pass; rewritten, byte for byte, when a
// message waits for its agent, and emptied once it is taken; the status
// answers meanwhile with the same table.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "e2e/maintenance_process/maintenance_run.hpp"

namespace atb_test {
namespace {

using nlohmann::json;

// A file opened at a path; replaced once the path names another file (every
// write goes through a temporary file moved over the old one, which then has
// no name left).
class OpenedFile {
 public:
  explicit OpenedFile(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~OpenedFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;
  bool opened() const { return fd_ >= 0; }
  bool replaced() const {
    struct stat st {};
    return ::fstat(fd_, &st) != 0 || st.st_nlink == 0;
  }

 private:
  int fd_;
};

TEST(PendingFileProcess, LeftAloneWhileItsTableStaysTheSameAndRewrittenWhenAMessageWaits) {
  MaintenanceRun run;
  ASSERT_TRUE(run.ready()) << run.process().stderr_text();
  // The restart's pause spans several ticks, none of which changes the table.
  run.spawn("steady", {{"restart_policy", {{"cooldown_ms", 2000}, {"max_restarts", 2}}}});
  const auto path = run.state_dir() / "pending-hub.json";
  ASSERT_TRUE(holds_within([&] { return file_text(path) == "[]"; })) << run.process().stderr_text();
  OpenedFile empty(path);
  ASSERT_TRUE(empty.opened());

  auto agent = run.agent_pid("steady");
  ASSERT_TRUE(agent);
  ASSERT_EQ(::kill(*agent, SIGKILL), 0);
  ASSERT_TRUE(run.wait_event("agent_restarting", "steady")) << run.process().stderr_text();
  ASSERT_TRUE(run.wait_event("agent_restarted", "steady")) << run.process().stderr_text();
  ASSERT_TRUE(run.wait_event("worker_ready", "steady", 2)) << run.process().stderr_text();
  EXPECT_FALSE(empty.replaced()) << "rewritten though nothing was pending";

  // The agent shows no echo, so a message waits for its agent's answer (the
  // echo check's 5 s) and the table changes twice.
  std::string body(200 * 1024, 'm');
  body += " \"quoted\" \\ line\nend \xC3\xA9";
  auto sent = run.api().call("POST", "/api/send", json{{"to", "steady"}, {"message", body}}.dump());
  ASSERT_EQ(sent.status, 200) << sent.body;
  json saved;
  ASSERT_TRUE(holds_within([&] {
    saved = json::parse(file_text(path), nullptr, false);
    return saved.is_array() && saved.size() == 1;
  })) << file_text(path).substr(0, 300);
  EXPECT_TRUE(empty.replaced());
  EXPECT_EQ(saved[0]["worker_name"], "steady");
  EXPECT_EQ(saved[0]["delivery"]["body"], body);
  EXPECT_EQ(saved[0]["delivery"]["target"], "steady");
  const auto id = saved[0]["delivery"]["delivery_id"].get<std::string>();
  const auto status = run.api().call("GET", "/api/status").json();
  if (status["pending_delivery_count"] == 1) {
    EXPECT_EQ(status["pending_deliveries"][0]["delivery_id"], id);
  }

  EXPECT_TRUE(holds_within([&] { return file_text(path) == "[]"; })) << file_text(path).substr(0, 300);
  EXPECT_EQ(run.api().call("GET", "/api/status").json()["pending_delivery_count"], 0);
}

}  // namespace
}  // namespace atb_test
