#include "broker/runtime/connection_file.hpp"

#include <nlohmann/json.hpp>

#include "broker/listen_api/connect_host.hpp"
#include "broker/loop_state/temp_file.hpp"
#include "common/file_bounds.hpp"
#include "common/read_file.hpp"
#include "common/log.hpp"
#include "common/platform.hpp"

namespace atb::runtime {

std::string connection_file_text(const std::string& api_key, std::uint32_t pid, std::uint16_t port,
                                 const std::string& bind_host) {
  nlohmann::json value = nlohmann::json::object();
  value["api_key"] = api_key;
  value["pid"] = pid;
  value["port"] = port;
  value["url"] = "http://" + listen_api::url_host_for_bind(bind_host) + ":" + std::to_string(port);
  return value.dump(2);
}

void write_connection_file(const std::filesystem::path& path, const std::string& text) {
  auto failed = write_via_temp_file(path, text);
  if (!failed) {
    log::info("trellan_broker::runtime::init", "wrote connection file", {log::field("path", path.string())});
    return;
  }
  // An older file left in its place (a crashed broker's) would send clients,
  // with its key, to a port this broker does not hold.
  std::error_code ec;
  std::filesystem::remove(path, ec);
  log::warn("trellan_broker::runtime::init", "failed to write connection file",
            {log::field("path", path.string()), log::field("error", failed->cause.chain_text())});
}

void remove_own_connection_file(const std::filesystem::path& path, std::uint32_t pid) {
  // Brokers of other names may share the folder, and the file names the one
  // that wrote it last: another's is left for that one to remove.
  auto text = platform::read_outside_file(path, {file_bounds::kConnectionFile});
  if (!text.ok() || !*text) return;
  auto value = nlohmann::json::parse(**text, nullptr, false);
  if (!value.is_object() || !value.contains("pid") || !value["pid"].is_number_unsigned() ||
      value["pid"].get<std::uint64_t>() != pid)
    return;
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace atb::runtime
