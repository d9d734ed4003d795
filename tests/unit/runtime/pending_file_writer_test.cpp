/*
 * Checks that pending deliveries handed to a background writer end up on disk exactly as a direct
 * save would write them. Each test saves lists into a temporary folder, waits through flush, stop
 * or the writer's destructor, and then compares the file with the text of save_pending_deliveries.
 * A save only hands the list over, so the file may be read only after one of these waits.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "broker/runtime/pending_file.hpp"
#include "broker/runtime/pending_file_writer.hpp"
#include "unit/log_capture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace atb::runtime;

struct Folder {
  Folder() {
    char tmpl[] = "/tmp/atb-pending-writer-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~Folder() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

std::string read(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The same n gives the same list each time, so an expected text can be built from a second call.
// The newline and quotes in the body need escaping, and only odd entries have a last_error, so
// both forms are written.
PendingDeliveries deliveries(int n) {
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
    out.emplace(p.delivery.delivery_id, std::move(p));
  }
  return out;
}

// Written directly into a folder of its own, so it cannot touch the file under test.
std::string expected_text(const PendingDeliveries& pending) {
  Folder f;
  EXPECT_TRUE(save_pending_deliveries(f.path / "p.json", pending).ok());
  return read(f.path / "p.json");
}

TEST(PendingFileWriter, EachSaveLeavesTheLatestListOnDisk) {
  Folder f;
  const auto file = f.path / "pending.json";
  PendingFileWriter writer;
  writer.flush();  // nothing handed over yet
  std::string last;
  // The list shrinks from 40 entries to 1 at the end, so remains of a longer or older list would
  // show in the comparison.
  for (int n : {0, 5, 2, 40, 1}) {
    auto pending = deliveries(n);
    writer.save(file, pending);
    last = expected_text(pending);
  }
  writer.flush();
  EXPECT_EQ(read(file), last);
  // No temporary file may be left beside the real one.
  for (auto& e : fs::directory_iterator(f.path)) EXPECT_EQ(e.path().filename(), "pending.json");
}

TEST(PendingFileWriter, StopLeavesADeletedFileDeletedAndALaterSaveWritesAgain) {
  Folder f;
  const auto file = f.path / "pending.json";
  PendingFileWriter writer;
  writer.save(file, deliveries(3));
  writer.stop();
  fs::remove(file);
  // The second stop has nothing new to write; were it to write the old list again, the deleted
  // file would come back.
  writer.stop();
  EXPECT_FALSE(fs::exists(file));
  writer.save(file, deliveries(1));
  writer.flush();
  EXPECT_EQ(read(file), expected_text(deliveries(1)));
}

TEST(PendingFileWriter, TheLastSaveReachesTheDiskWhenTheWriterEnds) {
  Folder f;
  const auto file = f.path / "pending.json";
  {
    PendingFileWriter writer;
    // There is no flush here: the writer's destructor at the end of this block has to finish the
    // write.
    writer.save(file, deliveries(7));
  }
  EXPECT_EQ(read(file), expected_text(deliveries(7)));
}

TEST(PendingFileWriter, AFailedWriteWarnsAndTheNextSaveMendsIt) {
  auto* capture = atb_test::LogCapture::get();
  ASSERT_NE(capture, nullptr);
  // Drops records left by earlier tests, since the count below must be exactly one.
  capture->clear();
  Folder f;
  const auto folder = f.path / "later";
  const auto file = folder / "pending.json";
  PendingFileWriter writer;
  // The folder does not exist yet, so the temporary file cannot be created in it. The failure
  // shows up as a log record, not as an error from save.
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
  writer.save(file, deliveries(2));
  writer.flush();
  EXPECT_EQ(read(file), expected_text(deliveries(2)));
  EXPECT_TRUE(capture->take("trellan_broker::runtime::maintenance").empty());
}

}  // namespace
