#pragma once
// HTTP/1.1 to a server on this machine, without TLS or a proxy, carried out
// on the calling thread: for a worker that talks only to a local program, so
// that its process need not load libcurl and what libcurl loads. It follows
// the rules of the program's other clients (`net/http_client.hpp`): exactly
// the caller's headers in order, with Host first and Content-Length last
// when there is a body; the total time limit; a 2xx answer complete at its
// headers on request; the body limit; one kept connection, reused by a
// request that asks for it (a kept connection that dies under a request
// fails it: nothing is ever sent twice) and otherwise replaced by a fresh one
// for every method but GET, HEAD and OPTIONS.

#include <string_view>

#include "net/http_client.hpp"

namespace atb::net {

class LocalHttpClient : public BlockingHttpClient {
 public:
  explicit LocalHttpClient(HttpClientOptions options = {});
  ~LocalHttpClient() override;
  LocalHttpClient(const LocalHttpClient&) = delete;
  LocalHttpClient& operator=(const LocalHttpClient&) = delete;

  // A URL it refuses (see `serves`) fails as an invalid request; nothing is sent.
  HttpOutcome send(HttpRequest request) override;

  // An http:// URL whose host is localhost, 127.0.0.1 or [::1], with at most
  // a port, no user name and a path and query of visible ASCII (no "#"), while
  // no proxy variable libcurl would apply to it (http_proxy, all_proxy,
  // ALL_PROXY) is set: what libcurl would send straight to this machine.
  static bool serves(std::string_view url);

 private:
  HttpClientOptions options_;
  int fd_ = -1;           // the kept connection, or none
  std::string kept_for_;  // the host and port it goes to
};

}  // namespace atb::net
