#include "broker/runtime/connection_file.hpp"

#include <nlohmann/json.hpp>

#include "broker/runtime/temp_file.hpp"
#include "common/log.hpp"

namespace atb::runtime {

std::string connection_file_text(const std::string& api_key, std::uint32_t pid, std::uint16_t port,
                                 const std::string& bind_host) {
  nlohmann::json value = nlohmann::json::object();
  value["api_key"] = api_key;
  value["pid"] = pid;
  value["port"] = port;
  value["url"] = "http://" + bind_host + ":" + std::to_string(port);
  return value.dump(2);
}

void write_connection_file(const std::filesystem::path& path, const std::string& text) {
  auto failed = write_via_temp_file(path, text);
  if (failed && failed->step != TempWriteStep::Rename) return;
  log::info("trellan_broker::runtime::init", "wrote connection file", {log::field("path", path.string())});
}

}  // namespace atb::runtime
