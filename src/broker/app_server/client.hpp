#pragma once
// The app-server worker's HTTP side: one client per process, one request at a
// time, each sent once and judged by its status alone.

#include <chrono>
#include <functional>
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

// Builds the HTTP client that carries the requests: libcurl's in the main
// program, the local one in the small program (`net/local_http_client.hpp`),
// which has no libcurl to load. May throw when the client cannot be built.
using HttpClientMaker = std::function<std::unique_ptr<net::BlockingHttpClient>(const net::HttpClientOptions&)>;

class AppServerClient {
 public:
  // Fails with "failed to build app-server HTTP client" over the client's error.
  static Result<AppServerClient> create(const HttpClientMaker& make_http, std::string endpoint,
                                        std::string session_id, std::optional<AppServerAuth> auth,
                                        std::chrono::milliseconds limit = kRequestLimit);

  // `while_waiting` runs once on this thread while the prompt is on its way (see net::HttpRequest).
  Result<void> post_prompt(const std::string& prompt, std::function<void()> while_waiting = {});
  // The same with its request body already made (`app_server_prompt_body`).
  Result<void> post_prompt_body(std::string body, std::function<void()> while_waiting = {});
  Result<void> abort_session();
  Result<void> delete_session();

 private:
  AppServerClient() = default;
  Result<void> send(AppServerRequest request);

  // The poster sends on its own thread.
  std::shared_ptr<net::BlockingHttpClient> http_;
  std::string endpoint_;
  std::string session_id_;
  std::string prompt_url_;
  std::optional<AppServerAuth> auth_;
  std::chrono::milliseconds limit_{kRequestLimit};
};

// Sends once. 2xx succeeds at its headers (the body is not read); any other
// status fails with "app-server request failed with status <code> <reason>:
// <body>" (the body's first kErrorBodyLimit bytes); a
// request that could not be built or sent fails with "app-server request failed".
Result<void> app_server_request(net::BlockingHttpClient& client, AppServerRequest request);

}  // namespace atb::app_server
