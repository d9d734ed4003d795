// connection.json on the writing side: a write that fails leaves nothing a
// client would take for this broker's port and key.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "broker/runtime/connection_file.hpp"
#include "fakes/process_runner.hpp"

namespace {

namespace fs = std::filesystem;
using atb::runtime::connection_file_text;
using atb::runtime::write_connection_file;

TEST(ConnectionFile, AWriteReplacesTheOldFileAndAFailedOneLeavesNone) {
  const fs::path dir = atb_test::make_temp_dir("atb-connection");
  const fs::path path = dir / "connection.json";
  std::ofstream(path) << R"({"api_key":"old-key","pid":1,"port":9,"url":"http://127.0.0.1:9"})";
  write_connection_file(path, connection_file_text("new-key", 7, 4242, "127.0.0.1"));
  std::ifstream in(path);
  auto written = nlohmann::json::parse(in);
  EXPECT_EQ(written["api_key"], "new-key");
  EXPECT_EQ(written["port"], 4242);
  // Something in the file's place that the new file cannot replace (here an
  // empty folder): the write fails, and what was there goes too.
  fs::remove(path);
  fs::create_directory(path);
  write_connection_file(path, connection_file_text("newer-key", 7, 4343, "127.0.0.1"));
  EXPECT_FALSE(fs::exists(path));
  for (const auto& e : fs::directory_iterator(dir)) ADD_FAILURE() << "left behind: " << e.path();
  fs::remove_all(dir);
}

}  // namespace
