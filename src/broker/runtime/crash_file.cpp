#include "broker/runtime/crash_file.hpp"

#include <fstream>
#include <sstream>

#include "broker/runtime/temp_file.hpp"

namespace atb::runtime {

types::CrashInsights load_crash_insights(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream buf;
  buf << in.rdbuf();
  auto parsed = types::crash_insights_from_slice(buf.str());
  if (!parsed.ok()) return {};
  return std::move(parsed).value();
}

Result<void> save_crash_insights(const types::CrashInsights& insights, const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return Error(ec.message());
  }
  // Through a temporary file: a crash during the write keeps the old history.
  auto failed = write_via_temp_file(path, types::crash_insights_to_text(insights));
  if (!failed) return ok();
  return std::move(failed->cause).context("failed writing crash insights to " + path.string());
}

}  // namespace atb::runtime
