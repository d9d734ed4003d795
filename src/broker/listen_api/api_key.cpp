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

// A SHA-256 digest through a context kept by the thread: EVP_Digest makes and
// frees one on every call.
bool digest(std::string_view bytes, unsigned char (&out)[SHA256_DIGEST_LENGTH]) {
  // Fetched once: a fetch per digest takes the provider store's lock on every request.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  struct Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
  };
  thread_local Context context;
  return sha256 && context.ctx && EVP_DigestInit_ex2(context.ctx, sha256, nullptr) &&
         EVP_DigestUpdate(context.ctx, bytes.data(), bytes.size()) &&
         EVP_DigestFinal_ex(context.ctx, out, nullptr);
}

// The configured key's digest, made again only when the key differs from
// the one it was made for (the key is fixed for the router's life). Only
// the configured key is compared with its own copy here; a presented one
// never is.
struct KeyDigest {
  std::string key;
  unsigned char value[SHA256_DIGEST_LENGTH] = {};
  bool made = false;
};

// Digests of both sides compared with CRYPTO_memcmp: the time taken tells
// nothing about how much of the key matched, nor its length.
bool same_bytes(std::string_view presented, const std::string& key) {
  thread_local KeyDigest kept;
  if (!kept.made || kept.key != key) {
    kept.made = digest(key, kept.value);
    kept.key = kept.made ? key : std::string();
    if (!kept.made) return false;
  }
  unsigned char got[SHA256_DIGEST_LENGTH];
  if (!digest(presented, got)) return false;
  bool digests_equal = CRYPTO_memcmp(got, kept.value, sizeof got) == 0;
  return digests_equal && presented.size() == key.size();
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
