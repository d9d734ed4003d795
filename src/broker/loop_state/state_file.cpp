#include "broker/loop_state/state_file.hpp"

#include <cstdio>
#include <system_error>

#include "broker/loop_state/runtime_utils.hpp"
#include "broker/loop_state/temp_file.hpp"
#include "common/file_bounds.hpp"
#include "common/read_file.hpp"
#include "common/log.hpp"
#include "common/platform.hpp"

namespace atb::runtime {

namespace fs = std::filesystem;

Result<types::BrokerState> load_broker_state(const fs::path& path) {
  // The folder is the broker's own: a link, a FIFO or a device planted in
  // the file's place is refused at once.
  auto bytes = platform::read_outside_file(path, {file_bounds::kStateFile});
  if (!bytes.ok()) return std::move(bytes).error().context("failed reading state file " + path.string());
  if (!*bytes)
    return Error("No such file or directory (os error 2)").context("failed reading state file " + path.string());
  auto parsed = types::broker_state_from_slice(**bytes);
  if (!parsed.ok())
    return Error(parsed.error().to_string()).context("failed parsing state file " + path.string());
  return std::move(parsed).value();
}

Result<void> save_broker_state(const types::BrokerState& state, const fs::path& path) {
  std::string text = types::broker_state_to_text(state);
  auto failed = write_via_temp_file(path, text);
  if (!failed) return ok();
  switch (failed->step) {
    case TempWriteStep::NoParent:
      return Error("state path has no parent: " + path.string());
    case TempWriteStep::Create:
      return std::move(failed->cause).context("failed creating temp file in " + path.parent_path().string());
    case TempWriteStep::Write:
      return std::move(failed->cause).context("failed writing to temp state file");
    case TempWriteStep::Rename:
      return std::move(failed->cause).context("failed persisting state file to " + path.string());
  }
  return ok();
}

std::vector<std::string> reap_dead_agents(types::BrokerState& state) {
  std::vector<std::string> removed;
  for (auto it = state.agents.begin(); it != state.agents.end();) {
    // A record whose process is gone, or whose id now belongs to a process
    // started after it, is of a previous session's dead agent.
    const auto& record = it->second;
    if (!record.pid || !platform::process_running(*record.pid, record.started_at)) {
      removed.push_back(it->first);
      it = state.agents.erase(it);
    } else {
      ++it;
    }
  }
  return removed;
}

void move_corrupt_file_aside(const fs::path& path, const std::string& error) {
  // A folder in the file's place holds nothing of the file: it is left alone.
  std::error_code kind_ec;
  if (fs::symlink_status(path, kind_ec).type() == fs::file_type::directory) return;
  fs::path aside = path;
  aside += ".corrupt-" + std::to_string(now_unix_ms());
  std::error_code ec;
  fs::rename(path, aside, ec);
  log::warn("trellan_broker::runtime::paths", "moved unreadable runtime file aside",
            {log::field("path", path.string()), log::field("moved_to", ec ? std::string() : aside.string()),
             log::field("error", error)});
}

}  // namespace atb::runtime
