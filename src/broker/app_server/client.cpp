/*
 * Turns prompts, aborts and deletes into HTTP requests for one session and reduces each answer to
 * success or an error text. The public methods only fill in method, URL and body; they all go
 * through send, which adds the shared limits and the credentials, and then through
 * app_server_request, which makes the call and judges the status.
 */
#include "broker/app_server/client.hpp"

#include <fmt/format.h>

#include <exception>

#include "broker/app_server/prompt.hpp"
#include "broker/app_server/session_url.hpp"
#include "common/unicode.hpp"
#include "net/http_status.hpp"

namespace atb::app_server {

namespace {

constexpr const char* kRequestFailed = "app-server request failed";

}  // namespace

Result<void> app_server_request(net::BlockingHttpClient& client, AppServerRequest request) {
  // Checked before anything is sent, so a bad credential shows up as an ordinary failed request.
  if (request.construction_error) return Error(*request.construction_error).context(kRequestFailed);
  net::HttpOutcome outcome = client.send(std::move(request.http));
  if (!outcome.ok()) return Error(outcome.error().message).context(kRequestFailed);
  const net::HttpResponse& response = outcome.response();
  if (response.status >= 200 && response.status <= 299) return ok();
  // The text already starts with kRequestFailed, so no context is added as it is above. Bytes of
  // the body that are not UTF-8 are replaced, which keeps the reason valid text.
  return Error(fmt::format("{} with status {}: {}", kRequestFailed, net::http_status_text(response.status),
                           unicode::decode_utf8_lossy(response.body)));
}

Result<AppServerClient> AppServerClient::create(const HttpClientMaker& make_http, std::string endpoint,
                                                std::string session_id, std::optional<AppServerAuth> auth,
                                                std::chrono::milliseconds limit) {
  AppServerClient c;
  // The maker may throw; its exception becomes a failed Result here.
  try {
    net::HttpClientOptions options;
    options.default_timeout = limit;
    c.http_ = make_http(options);
  } catch (const std::exception& e) {
    return Error(e.what()).context("failed to build app-server HTTP client");
  }
  // send dereferences http_ without a check, so an empty pointer must be refused here.
  if (!c.http_) return Error("no HTTP client").context("failed to build app-server HTTP client");
  c.endpoint_ = std::move(endpoint);
  c.session_id_ = std::move(session_id);
  // Built once because each prompt goes to the same URL. It reads the members, as the parameters
  // have been moved from by now.
  c.prompt_url_ = app_server_session_url(c.endpoint_, c.session_id_, "prompt_async");
  c.auth_ = std::move(auth);
  c.limit_ = limit;
  return c;
}

Result<void> AppServerClient::send(AppServerRequest request) {
  request.http.timeout = limit_;
  // Only the status counts: a success is taken at its headers, and an
  // error's body is read no further than its text in the reason needs.
  request.http.stop_at_success_headers = true;
  request.http.body_limit = kErrorBodyLimit;
  // One prompt after another on one connection, never one sent twice.
  request.http.reuse_connection = true;
  // Must come before the request is handed on: a header value that is refused sets
  // construction_error, which the next call looks at first.
  apply_app_server_auth(request, auth_);
  return app_server_request(*http_, std::move(request));
}

Result<void> AppServerClient::post_prompt(const std::string& prompt, std::function<void()> while_waiting) {
  return post_prompt_body(app_server_prompt_body(prompt), std::move(while_waiting));
}

Result<void> AppServerClient::post_prompt_body(std::string body, std::function<void()> while_waiting) {
  AppServerRequest r;
  r.http.while_waiting = std::move(while_waiting);
  r.http.method = "POST";
  r.http.url = prompt_url_;
  r.http.headers.push_back({"Content-Type", "application/json"});
  r.http.body = std::move(body);
  return send(std::move(r));
}

Result<void> AppServerClient::abort_session() {
  AppServerRequest r;
  r.http.method = "POST";
  r.http.url = app_server_session_url(endpoint_, session_id_, "abort");
  return send(std::move(r));
}

Result<void> AppServerClient::delete_session() {
  AppServerRequest r;
  r.http.method = "DELETE";
  r.http.url = app_server_session_url(endpoint_, session_id_, "");
  return send(std::move(r));
}

}  // namespace atb::app_server
