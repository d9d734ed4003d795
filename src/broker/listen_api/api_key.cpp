#include "broker/listen_api/api_key.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "common/unicode.hpp"

namespace atb::listen_api {

std::optional<std::string> bearer_token(std::string_view value) {
  std::string_view v = unicode::trim(value);
  std::size_t pos = 0;
  std::size_t split = std::string_view::npos;
  std::size_t after = 0;
  while (pos < v.size()) {
    std::size_t at = pos;
    char32_t c = unicode::next_char(v, pos);
    if (unicode::is_whitespace(c)) {
      split = at;
      after = pos;
      break;
    }
  }
  if (split == std::string_view::npos) return std::nullopt;
  if (!unicode::equals_ignore_ascii_case(v.substr(0, split), "bearer")) return std::nullopt;
  std::string_view rest = unicode::trim(v.substr(after));
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

std::optional<std::string> visible_ascii_header(const HttpRequest& request, std::string_view name) {
  auto value = request.header(name);
  if (!value) return std::nullopt;
  for (unsigned char c : *value)
    if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
  return value;
}

std::optional<std::string> presented_api_key(const HttpRequest& request) {
  if (auto direct = visible_ascii_header(request, "x-api-key")) {
    std::string_view trimmed = unicode::trim(*direct);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  if (auto auth = visible_ascii_header(request, "authorization")) return bearer_token(*auth);
  return std::nullopt;
}

namespace {

// Digests of both sides compared with CRYPTO_memcmp: the time taken tells
// nothing about how much of the key matched, nor its length.
bool same_bytes(std::string_view a, std::string_view b) {
  // Fetched once: a fetch per digest takes the provider store's lock on every request.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  unsigned char da[SHA256_DIGEST_LENGTH];
  unsigned char db[SHA256_DIGEST_LENGTH];
  if (!sha256 || !EVP_Digest(a.data(), a.size(), da, nullptr, sha256, nullptr) ||
      !EVP_Digest(b.data(), b.size(), db, nullptr, sha256, nullptr))
    return false;
  bool digests_equal = CRYPTO_memcmp(da, db, sizeof da) == 0;
  return digests_equal && a.size() == b.size();
}

}  // namespace

bool require_api_key(const std::optional<std::string>& api_key, const HttpRequest& request) {
  if (!api_key) return true;
  auto token = presented_api_key(request);
  if (!token) return false;
  return same_bytes(*token, *api_key);
}

std::string unauthorized_response() {
  return R"({"error":{"code":"unauthorized","message":"Missing or invalid API key","retryable":false,"statusCode":401}})";
}

HttpResponse unauthorized_http_response() {
  return HttpResponse::json(401, unauthorized_response());
}

}  // namespace atb::listen_api
