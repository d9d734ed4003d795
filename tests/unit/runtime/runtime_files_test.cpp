/*
 * Runs the broker's file handling against a real file system: runtime folders and their lock, the
 * state file, the pending deliveries file, and the writer that saves the latter on its own thread.
 * Tests that touch files work in a scratch folder of their own, declared first so that locks,
 * writers and open files declared later are gone before it is deleted. Saving through the writer
 * only hands a table over, so a test must flush, stop or destroy the writer before it reads the
 * file. The expected bytes come from a direct save of the same table. Two path tests set TMPDIR
 * for the whole process and unset it afterwards.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "broker/loop_state/pending_file.hpp"
#include "broker/loop_state/pending_file_writer.hpp"
#include "broker/loop_state/runtime_paths.hpp"
#include "broker/loop_state/state_file.hpp"
#include "broker/loop_state/temp_file.hpp"
#include "unit/log_capture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace atb::runtime;

struct Scratch {
  Scratch() {
    // Has to be a writable array, because mkdtemp replaces the X's in place and returns a pointer
    // into it; the path member takes a copy.
    char tmpl[] = "/tmp/atb-runtime-files-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~Scratch() {
    std::error_code ec;
    // The overload with an error code reports a failed removal without throwing, which a
    // destructor must not do.
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// A file that cannot be opened reads as an empty string, so callers compare with text that is not
// empty or check existence separately.
std::string read(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Looks at the folder itself, not below it, for the ".tmp" prefix that temp_file_name gives.
bool has_temp_files(const fs::path& dir) {
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(".tmp", 0) == 0) return true;
  return false;
}

TEST(RuntimePaths, NameSanitising) {
  // Letters and digits of any script stay, and other characters become one dash each without
  // merging, so "!!!" gives three dashes. The underscore is replaced too, and an empty name stays
  // empty.
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{{"my agent.v2", "my-agent-v2"},
                                                                         {"a/b c", "a-b-c"},
                                                                         {"Zo\u00eb_1", "Zo\u00eb-1"},
                                                                         {"!!!", "---"},
                                                                         {"", ""},
                                                                         {"\u0661\u0662x", "\u0661\u0662x"}})
    EXPECT_EQ(sanitize_runtime_name(in), out) << in;
}

TEST(RuntimePaths, Layouts) {
  Scratch s;
  // A folder given by the caller is used as it stands; without one the files go below the project,
  // as the second call shows.
  auto given = persistent_runtime_paths(s.path / "project", "my agent", s.path / "D");
  ASSERT_TRUE(given.ok()) << given.error().chain_text();
  EXPECT_EQ(given->state_path, s.path / "D" / "state-my-agent.json");
  EXPECT_EQ(given->pending_path, s.path / "D" / "pending-my-agent.json");
  EXPECT_TRUE(given->persist);
  EXPECT_TRUE(fs::exists(s.path / "D" / "broker-my-agent.lock"));
  // An empty name is not replaced by a default here, which leaves "state-.json".
  auto in_project = persistent_runtime_paths(s.path / "project", "", std::nullopt);
  ASSERT_TRUE(in_project.ok());
  EXPECT_EQ(in_project->state_path, s.path / "project" / ".orlimbe" / "trellan" / "state-.json");
  // The mask keeps the nine read, write and execute bits, so a set-group-ID or sticky bit cannot
  // upset the comparison.
  EXPECT_EQ(fs::status(s.path / "project" / ".orlimbe").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(continuity_dir(given->state_path), s.path / "D" / "continuity");

  ::setenv("TMPDIR", s.path.c_str(), 1);
  // Both calls run while TMPDIR points into the scratch folder, so what they create is removed
  // with it.
  auto a = ephemeral_runtime_paths("");
  auto b = ephemeral_runtime_paths("!!!");
  ::unsetenv("TMPDIR");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_FALSE(a->persist);
  EXPECT_EQ(a->state_path.filename(), "state.json");
  EXPECT_EQ(a->pending_path.filename(), "pending.json");
  auto folder = a->runtime_dir().filename().string();
  // For an empty name the folder name has "broker" in the name's place, followed by 32 more
  // characters.
  std::string prefix = "agent-trellan-ephemeral-" + std::to_string(::getpid()) + "-broker-";
  EXPECT_EQ(folder.rfind(prefix, 0), 0u) << folder;
  EXPECT_EQ(folder.size(), prefix.size() + 32);
  // "!!!" becomes three dashes, and the separators around the name make the run longer, so at
  // least four stand together.
  EXPECT_NE(b->runtime_dir().filename().string().find("----"), std::string::npos);
  // The process id is the same for both calls, so the difference cannot come from it.
  EXPECT_NE(a->runtime_dir(), b->runtime_dir());
  EXPECT_EQ(fs::status(a->runtime_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
}

// The lock is only held: a file already there (even a hard link to another)
// keeps its bytes.
TEST(RuntimePaths, LockKeepsASecondBrokerOutAndLeavesTheFileAsItIs) {
  Scratch s;
  fs::create_directories(s.path / "D");
  // The temporary stream closes at the end of this statement, so the 3 bytes are on disk before
  // the lock is taken. A size of 3 afterwards shows that locking neither truncated the file nor
  // wrote to it.
  std::ofstream(s.path / "D" / "broker-x.lock") << "old";
  auto first = persistent_runtime_paths(s.path, "x", s.path / "D");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(fs::file_size(s.path / "D" / "broker-x.lock"), 3u);
  // The lock also keeps out a second holder in the same process, for as long as the first result
  // is alive.
  auto second = persistent_runtime_paths(s.path, "x", s.path / "D");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(),
            "another broker instance is already running in this directory (" + (s.path / "D").string() + ")");
  // Assigning an error destroys the paths held in the result, and the lock goes with them; the
  // call below can then succeed.
  first = atb::Error("dropped");  // releases the lock
  EXPECT_TRUE(persistent_runtime_paths(s.path, "x", s.path / "D").ok());
}

TEST(RuntimePaths, FoldersThatCannotBeMade) {
  Scratch s;
  // An ordinary file where a folder is needed makes creation fail for any user, whereas permission
  // bits would not stop root.
  std::ofstream(s.path / "file") << "x";
  auto p = persistent_runtime_paths(s.path, "a", s.path / "file" / "sub");
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "failed to create runtime dir " + (s.path / "file" / "sub").string());
  ::setenv("TMPDIR", (s.path / "file").c_str(), 1);
  auto e = ephemeral_runtime_paths("a");
  ::unsetenv("TMPDIR");
  ASSERT_FALSE(e.ok());
  // Compares just the start, since ephemeral folder names differ from call to call.
  EXPECT_EQ(e.error().message().rfind("failed to create ephemeral temp dir ", 0), 0u);
}

TEST(StateFile, SaveLoadReap) {
  Scratch s;
  auto path = s.path / "state-a.json";
  atb::types::BrokerState empty;
  ASSERT_TRUE(save_broker_state(empty, path).ok());
  // The exact text is part of the check: two spaces of indent and no newline at the end.
  EXPECT_EQ(read(path), "{\n  \"agents\": {}\n}");
  EXPECT_FALSE(has_temp_files(s.path));
  // Only the owner may read or write the saved state.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  auto missing = load_broker_state(s.path / "none.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "failed reading state file " + (s.path / "none.json").string());
  // A file that opens but does not parse gets a message of its own, different from the one for a
  // file that cannot be read.
  std::ofstream(s.path / "bad.json") << "{";
  auto bad = load_broker_state(s.path / "bad.json");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "failed parsing state file " + (s.path / "bad.json").string());

  atb::types::BrokerState two;
  two.agents["alive"].pid = static_cast<std::uint32_t>(::getpid());
  // Indexing creates the record with no pid, and a record without a pid counts as dead.
  two.agents["gone"];
  EXPECT_EQ(reap_dead_agents(two), std::vector<std::string>{"gone"});
  EXPECT_EQ(two.agents.size(), 1u);
  EXPECT_TRUE(reap_dead_agents(empty).empty());

  // A bare file name has an empty parent path, so there is no folder to put the temp file in and
  // the save is refused.
  auto no_parent = save_broker_state(empty, "state.json");
  ASSERT_FALSE(no_parent.ok());
  EXPECT_EQ(no_parent.error().message(), "state path has no parent: state.json");
  // Saving does not create missing folders; making the folder first is up to the caller.
  auto blocked = save_broker_state(empty, s.path / "missing" / "s.json");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().message(), "failed creating temp file in " + (s.path / "missing").string());
}


// A record is kept only while its process runs and is the one it recorded:
// a pid that ended, or that a process started after the record now holds, is reaped.
TEST(StateFile, ReapKeepsOnlyRecordsWhoseProcessStillRuns) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  pid_t ended_child = ::fork();
  // _exit leaves without running exit handlers or flushing buffers inherited from the parent, so
  // the child cannot repeat test output.
  if (ended_child == 0) ::_exit(0);
  ASSERT_GT(ended_child, 0);
  int status = 0;
  // An ended child keeps its pid as a zombie until it is waited for; only after this call does the
  // pid stand for no process.
  ASSERT_EQ(::waitpid(ended_child, &status, 0), ended_child);
  const auto now = static_cast<std::uint64_t>(::time(nullptr));
  struct Row {
    std::string name;
    std::optional<std::uint32_t> pid;
    std::optional<std::uint64_t> started_at;
    bool kept;
  };
  // The rows are in name order, and the removed names are compared as a list, so their order
  // counts as well. A start time of 1000 seconds lies long before this process began, so that
  // record must belong to an earlier holder of the pid. With no start time the running pid alone
  // is enough.
  const std::vector<Row> rows = {
      {"a-no-pid", std::nullopt, now, false},
      {"b-ended", static_cast<std::uint32_t>(ended_child), now, false},
      {"c-running", self, now, true},
      {"d-running-no-start", self, std::nullopt, true},
      {"e-id-taken-later", self, 1000, false},
  };
  atb::types::BrokerState state;
  std::vector<std::string> expected_removed;
  for (const auto& row : rows) {
    auto& record = state.agents[row.name];
    record.pid = row.pid;
    record.started_at = row.started_at;
    if (!row.kept) expected_removed.push_back(row.name);
  }
  EXPECT_EQ(reap_dead_agents(state), expected_removed);
  for (const auto& row : rows) EXPECT_EQ(state.agents.count(row.name), row.kept ? 1u : 0u) << row.name;
}
TEST(PendingFile, RoundTripAndBadFiles) {
  Scratch s;
  auto path = s.path / "pending.json";
  // A missing file means nothing is pending and is not an error.
  EXPECT_TRUE(load_pending_deliveries(path).empty());
  PendingDeliveries none;
  ASSERT_TRUE(save_pending_deliveries(path, none).ok());
  EXPECT_EQ(read(path), "[]");

  // Both elements share the delivery id that keys the table, so two elements become one entry.
  std::ofstream(path)
      << R"([{"worker_name":"w","delivery":{"delivery_id":"d1","event_id":"e","from":"a","target":"w","body":"x"},"attempts":1,"queued_at_ms":0},
{"worker_name":"w2","delivery":{"delivery_id":"d1","event_id":"e2","from":"a","target":"w2","body":"y"},"attempts":2,"queued_at_ms":5}])";
  auto loaded = load_pending_deliveries(path);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded["d1"].worker_name, "w2");  // the later element wins
  EXPECT_EQ(loaded["d1"].queued_at_ms, 5u);
  ASSERT_TRUE(save_pending_deliveries(path, loaded).ok());
  auto again = load_pending_deliveries(path);
  EXPECT_EQ(again["d1"].delivery, loaded["d1"].delivery);
  EXPECT_EQ(again["d1"].last_error, std::nullopt);
  // An absent error is written out as null, and the reload above reads that null back as absent.
  EXPECT_NE(read(path).find("\"last_error\": null"), std::string::npos);

  // This element has neither attempts nor a queue time. The next input shows that the queue time
  // may be left out, so it is the missing attempts that makes the file unusable.
  std::ofstream(path)
      << R"([{"worker_name":"w","delivery":{"delivery_id":"d1","event_id":"e","from":"a","target":"w","body":"x"}}])";
  EXPECT_TRUE(load_pending_deliveries(path).empty());
  EXPECT_FALSE(fs::exists(path));  // moved aside, not left to be overwritten
  std::ofstream(path)
      << R"([{"worker_name":"w","delivery":{"delivery_id":"d9","event_id":"e","from":"a","target":"w","body":"x"},"attempts":0}])";
  auto fresh = load_pending_deliveries(path);
  ASSERT_EQ(fresh.size(), 1u);
  // A missing queue time is filled with the current time in milliseconds; a default of 0 would
  // fail this bound.
  EXPECT_GT(fresh["d9"].queued_at_ms, 1700000000000u);
}

TEST(TempFile, NamesAreDotTmpAndSixLettersOrDigits) {
  for (int i = 0; i < 20; ++i) {
    auto n = temp_file_name();
    ASSERT_EQ(n.size(), 10u);
    EXPECT_EQ(n.substr(0, 4), ".tmp");
    // The cast is needed because isalnum is undefined for a negative char.
    for (char c : n.substr(4)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << n;
  }
}

// The tick's writer: a snapshot taken by the caller, the text made and the file written on its own thread.
PendingDeliveries deliveries(int n) {
  // The same n gives the same table, so a test can build it again for comparison instead of
  // keeping a copy. Entries with odd numbers carry an error, workers repeat after three, and the
  // body has a newline and quotes that JSON must escape.
  PendingDeliveries out;
  for (int i = 0; i < n; ++i) {
    PendingDelivery p;
    p.worker_name = "w" + std::to_string(i % 3);
    p.delivery.delivery_id = "del_" + std::to_string(i);
    p.delivery.event_id = "evt_" + std::to_string(i);
    p.delivery.from = "Lead";
    p.delivery.target = p.worker_name;
    p.delivery.body = "line one\nline \"two\"";
    p.attempts = static_cast<std::uint32_t>(i);
    p.queued_at_ms = 1000 + static_cast<std::uint64_t>(i);
    if (i % 2) p.last_error = "recipient busy";
    // The map builds its key from the id before it moves the record, so the id is still intact
    // when it is copied.
    out.emplace(p.delivery.delivery_id, std::move(p));
  }
  return out;
}

// Uses a scratch folder of its own, so the tested folder holds nothing but what the writer put
// there. EXPECT is used because ASSERT cannot return from a function with a result.
std::string expected_text(const PendingDeliveries& pending) {
  Scratch f;
  EXPECT_TRUE(save_pending_deliveries(f.path / "p.json", pending).ok());
  return read(f.path / "p.json");
}

TEST(PendingFileWriter, EachSaveLeavesTheLatestListOnDisk) {
  Scratch f;
  const auto file = f.path / "pending.json";
  PendingFileWriter writer;
  writer.flush();  // nothing handed over yet
  std::string last;
  // The sizes go up and down, so the short last list would show any bytes left over from the list
  // of 40.
  for (int n : {0, 5, 2, 40, 1}) {
    auto pending = deliveries(n);
    writer.save(file, pending);
    last = expected_text(pending);
  }
  writer.flush();
  EXPECT_EQ(read(file), last);
  for (auto& e : fs::directory_iterator(f.path)) EXPECT_EQ(e.path().filename(), "pending.json");
}

TEST(PendingFileWriter, StopLeavesADeletedFileDeletedAndALaterSaveWritesAgain) {
  Scratch f;
  const auto file = f.path / "pending.json";
  PendingFileWriter writer;
  writer.save(file, deliveries(3));
  // Once stop returns, no write may still be under way; otherwise the file removed next could come
  // back.
  writer.stop();
  fs::remove(file);
  writer.stop();
  EXPECT_FALSE(fs::exists(file));
  writer.save(file, deliveries(1));
  writer.flush();
  EXPECT_EQ(read(file), expected_text(deliveries(1)));
}

TEST(PendingFileWriter, TheLastSaveReachesTheDiskWhenTheWriterEnds) {
  Scratch f;
  const auto file = f.path / "pending.json";
  {
    // The scope ends without a flush, so the destructor itself has to finish the save already
    // handed over.
    PendingFileWriter writer;
    writer.save(file, deliveries(7));
  }
  EXPECT_EQ(read(file), expected_text(deliveries(7)));
}

// The file at a path, and whether the file once opened there is still it.
struct Watched {
  // The open descriptor keeps the old file alive after its name is gone, so its inode number
  // cannot pass to the replacement and confuse the check.
  explicit Watched(const fs::path& p) : fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~Watched() {
    if (fd >= 0) ::close(fd);
  }
  // A rename over the path leaves the old file with no names, so its link count drops to 0. A
  // failed open also counts as replaced, which is why the first use asserts the opposite before
  // relying on it.
  bool replaced() const {
    struct stat st {};
    return fd < 0 || ::fstat(fd, &st) != 0 || st.st_nlink == 0;
  }
  int fd;
};

// A table like the last one handed over is not written again; any change of
// an entry's fields, of its entries or of the path is, with the same bytes a
// direct save gives.
TEST(PendingFileWriter, OnlyAChangedTableIsWrittenAgain) {
  Scratch f;
  const auto file = f.path / "pending.json";
  PendingFileWriter writer;
  auto pending = deliveries(4);
  pending["del_2"].delivery.body = std::string(300000, 'x') + "\u00e9\"\n";
  EXPECT_TRUE(writer.save(file, pending));
  writer.flush();
  EXPECT_EQ(read(file), expected_text(pending));
  Watched first(file);
  ASSERT_FALSE(first.replaced());
  // The writer returns false for an unchanged table, and the watched file must still be the one at
  // the path after the flush.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(writer.save(file, pending));
  writer.flush();
  EXPECT_FALSE(first.replaced());

  // The changes build on one another. Entry "del_1" starts with 1 attempt and an error, so it goes
  // to 2 attempts, then to another error, then to none; the last step leaves an empty table.
  const std::vector<std::function<void(PendingDeliveries&)>> changes = {
      [](PendingDeliveries& p) { p["del_1"].attempts += 1; },
      [](PendingDeliveries& p) { p["del_1"].last_error = "worker busy"; },
      [](PendingDeliveries& p) { p["del_1"].last_error.reset(); },
      [](PendingDeliveries& p) { p["del_3"].queued_at_ms = 7; },
      [](PendingDeliveries& p) { p["del_3"].worker_name = "moved"; },
      [](PendingDeliveries& p) { p.erase("del_0"); },
      [](PendingDeliveries& p) { p.emplace("del_9", deliveries(10).at("del_9")); },
      [](PendingDeliveries& p) { p.clear(); },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(i);
    Watched before(file);
    changes[i](pending);
    EXPECT_TRUE(writer.save(file, pending));
    writer.flush();
    EXPECT_TRUE(before.replaced());
    EXPECT_EQ(read(file), expected_text(pending));
    // A second save of the same table returns false, so the writer now compares with the changed
    // table and not with an older one.
    EXPECT_FALSE(writer.save(file, pending));
  }
  const auto elsewhere = f.path / "other.json";
  // The table is empty and unchanged, so the new path alone causes this write.
  EXPECT_TRUE(writer.save(elsewhere, pending));
  writer.flush();
  EXPECT_EQ(read(elsewhere), "[]");
}

// Large messages that stay pending through many saves: whatever their text
// holds, every rewrite has the bytes a direct save gives, as messages come,
// go and change their counts.
TEST(PendingFileWriter, LargeMessagesKeepTheirTextThroughRewrites) {
  Scratch f;
  const auto file = f.path / "pending.json";
  PendingFileWriter writer;
  const std::string big(20000, 'b');
  // One body is plain; the others add multi-byte characters with quotes and escapes, control
  // characters, and bytes that are not valid UTF-8. The explicit length fixes the control string
  // at three bytes.
  const std::vector<std::string> bodies = {
      big,
      big + "\u00e9\u4e16\U0001f600 \"quoted\" back\\slash\ttab\r\n",
      big + std::string("\x01\x1f\x7f", 3),
      big + "\xff\xc3 bad bytes \xe2\x82",
  };
  auto pending = deliveries(0);
  // Takes the last entry of a freshly built table, so entry i looks the same whenever it is added.
  // The body goes by i modulo 4: entry 7 gets the invalid bytes, and being odd it also gets the
  // optional fields.
  auto add = [&](int i) {
    auto record = deliveries(i + 1).at("del_" + std::to_string(i));
    record.delivery.body = bodies[static_cast<std::size_t>(i) % bodies.size()];
    if (i % 2) {
      record.delivery.workspace_id = "ws_" + std::to_string(i);
      record.delivery.thread_id = "thr";
      record.delivery.priority = 3;
      record.delivery.injection_mode = atb::protocol::MessageInjectionMode::Steer;
    }
    // Made after the other fields are set, so the shared copy matches the record's own delivery.
    if (i % 3 == 0) record.shared = std::make_shared<const atb::protocol::TrellanDelivery>(record.delivery);
    pending.insert_or_assign(record.delivery.delivery_id, std::move(record));
  };
  for (int i = 0; i < 6; ++i) add(i);
  // The first step saves the six entries as added. The later ones change counts while the bodies
  // stay, remove entries, mix old with new ones, and finally leave a single new entry.
  const std::vector<std::function<void()>> steps = {
      [] {},
      [&] { for (auto& [id, r] : pending) r.attempts += 1; },
      [&] { pending.erase("del_2"); },
      [&] { add(7); pending["del_0"].last_error = "busy"; },
      [&] { pending.erase("del_0"); add(8); add(9); },
      [&] { pending.clear(); add(10); },
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    steps[i]();
    writer.save(file, pending);
    writer.flush();
    EXPECT_EQ(read(file), expected_text(pending));
  }
}

TEST(PendingFileWriter, AFailedWriteWarnsAndTheNextSaveMendsIt) {
  auto* capture = atb_test::LogCapture::get();
  ASSERT_NE(capture, nullptr);
  // The capture is shared by the whole process, so messages from earlier tests are dropped before
  // the count of one is checked.
  capture->clear();
  Scratch f;
  const auto folder = f.path / "later";
  const auto file = folder / "pending.json";
  PendingFileWriter writer;
  // The folder does not exist yet, so the write fails on the writer's thread, where a log warning
  // is the report; the flush still returns.
  writer.save(file, deliveries(2));
  writer.flush();
  auto logs = capture->take("trellan_broker::runtime::maintenance");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, atb::log::Level::Warn);
  EXPECT_EQ(logs[0].message, "failed to persist pending deliveries");
  EXPECT_EQ(logs[0].field("path"), file.string());
  EXPECT_NE(logs[0].field("error").find("failed creating temp file in " + folder.string()),
            std::string::npos);
  fs::create_directory(folder);
  // The same table is handed over again and must be written this time: a failed write may not
  // count as saved, or the rule that skips unchanged tables would leave the file missing.
  writer.save(file, deliveries(2));
  writer.flush();
  EXPECT_EQ(read(file), expected_text(deliveries(2)));
  EXPECT_TRUE(capture->take("trellan_broker::runtime::maintenance").empty());
}

}  // namespace
