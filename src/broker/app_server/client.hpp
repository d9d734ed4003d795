#pragma once
// The app-server worker's HTTP side: one client per process, one request at a
// time, each sent once and judged by its status alone.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "broker/app_server/auth.hpp"
#include "common/error.hpp"
#include "net/http_client.hpp"

namespace atb::app_server {

inline constexpr std::chrono::milliseconds kRequestLimit{30000};
// What an error answer's reason quotes of its body at most.
inline constexpr std::size_t kErrorBodyLimit = 64u * 1024;

class AppServerClient {
 public:
  // Fails with "failed to build app-server HTTP client" over the client's error.
  static Result<AppServerClient> create(std::string endpoint, std::string session_id,
                                        std::optional<AppServerAuth> auth,
                                        std::chrono::milliseconds limit = kRequestLimit);

  Result<void> post_prompt(const std::string& prompt);
  Result<void> abort_session();
  Result<void> delete_session();

 private:
  AppServerClient() = default;
  Result<void> send(AppServerRequest request);

  // The poster sends on its own thread.
  std::shared_ptr<net::CallerHttpClient> http_;
  std::string endpoint_;
  std::string session_id_;
  std::optional<AppServerAuth> auth_;
  std::chrono::milliseconds limit_{kRequestLimit};
};

// Sends once. 2xx succeeds at its headers (the body is not read); any other
// status fails with "app-server request failed with status <code> <reason>:
// <body>" (the body's first kErrorBodyLimit bytes); a
// request that could not be built or sent fails with "app-server request failed".
Result<void> app_server_request(net::CallerHttpClient& client, AppServerRequest request);

}  // namespace atb::app_server
