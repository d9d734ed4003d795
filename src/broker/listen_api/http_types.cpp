/*
 * Cuts the request target at its first question mark, finds headers and path parameters by a scan
 * in list order, and builds the plain responses handlers return.
 */
#include "broker/listen_api/http_types.hpp"

#include "common/unicode.hpp"

namespace atb::listen_api {

// The view points into target, so it is good only while the request and its target stay unchanged.
std::string_view HttpRequest::path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

std::string_view HttpRequest::query() const {
  std::string_view t = target;
  auto q = t.find('?');
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (unicode::equals_ignore_ascii_case(k, name)) return v;
  return std::nullopt;
}

// The static empty string gives a miss something lasting to refer to; a missing parameter and an
// empty one look the same.
const std::string& HttpRequest::param(std::string_view name) const {
  static const std::string none;
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return none;
}

HttpResponse HttpResponse::json(unsigned status, std::string body) {
  return HttpResponse{status, "application/json", std::move(body), {}};
}

HttpResponse HttpResponse::text(unsigned status, std::string body) {
  return HttpResponse{status, "text/plain; charset=utf-8", std::move(body), {}};
}

HttpResponse HttpResponse::empty(unsigned status) {
  return HttpResponse{status, "", "", {}};
}

}  // namespace atb::listen_api
