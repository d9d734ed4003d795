/*
 * Builds a small certificate chain with OpenSSL, writes it to PEM files, and runs a TLS server
 * that presents it. make_test_pki has to come first, since the server reads the certificate and
 * key from those files when it is constructed. The server runs on one thread of its own, with a
 * coroutine that accepts and one more for each connection. These record server names and count
 * requests under a mutex, which tests read through the accessors while the server is still
 * running.
 */
#pragma once
// A throw-away certificate authority and a TLS server on 127.0.0.1 that
// answers HTTP with "ok" and accepts WebSocket upgrades, for checking that
// clients verify chains and host names and send SNI.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fakes/process_runner.hpp"

namespace atb_test {

struct TestPki {
  std::string ca_file;    // the authority's certificate
  std::string cert_file;  // server certificate, signed by the authority
  std::string key_file;   // server key
};

namespace tls_detail {

inline void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// Adds one extension given in OpenSSL's text form, such as "DNS:localhost" for a subject
// alternative name. A value that OpenSSL cannot parse ends in an exception from check.
inline void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  // The certificate takes a copy, appended at the end because of the -1, so ext is still ours to
  // free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null issuer makes a self-signed certificate, and issuer_key must then be the certificate's own
// key. A null san makes an authority, any other value a server certificate. The caller owns the
// result.
inline X509* make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial,
                       const char* san) {
  X509* x = X509_new();
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  // Valid from an hour ago, which tolerates a small clock difference, until 86400 seconds (one
  // day) from now.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  // This points into the certificate itself, so the entry added next needs no setting back.
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : x;
  if (san) {
    add_ext(x, signer, NID_basic_constraints, "CA:FALSE");
    add_ext(x, signer, NID_subject_alt_name, san);
  } else {
    add_ext(x, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  // Signing comes last because the signature covers every field set above. X509_sign returns the
  // signature's size, or 0 on failure.
  check(X509_sign(x, issuer_key, EVP_sha256()) > 0, "sign");
  return x;
}

inline void write_cert(const std::string& path, X509* x) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "open");
  PEM_write_X509(f, x);
  std::fclose(f);
}

}  // namespace tls_detail

// An authority and a server certificate valid for `san` (e.g. "DNS:localhost").
inline TestPki make_test_pki(const std::string& san) {
  using namespace tls_detail;
  // The files outlive this call, and the returned struct holds just their paths.
  std::string dir = make_temp_dir("atb-pki");
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(ca_key && key, "key");
  X509* ca = make_cert(ca_key, "atb test authority", nullptr, ca_key, 1, nullptr);
  X509* cert = make_cert(key, "atb test server", ca, ca_key, 2, san.c_str());
  TestPki pki{dir + "/ca.pem", dir + "/cert.pem", dir + "/key.pem"};
  write_cert(pki.ca_file, ca);
  write_cert(pki.cert_file, cert);
  FILE* f = std::fopen(pki.key_file.c_str(), "w");
  check(f != nullptr, "open key");
  // No cipher is given, so the key is written unencrypted and the server can load it without a
  // passphrase.
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
  return pki;
}

class TlsTestServer {
 public:
  explicit TlsTestServer(const TestPki& pki) {
    ssl_.use_certificate_chain_file(pki.cert_file);
    ssl_.use_private_key_file(pki.key_file, boost::asio::ssl::context::pem);
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    // Listening starts before the constructor returns, so a client may connect at once, even if
    // the thread has not begun to run.
    acceptor_.listen();
    // Binding to port 0 lets the system pick a free port, which is known only after the bind.
    port_ = acceptor_.local_endpoint().port();
    // Spawned before the thread starts, because run() returns immediately when the context has no
    // work.
    boost::asio::co_spawn(ioc_, accept_loop(), boost::asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  // stop() makes run() return without waiting for open sessions. The join must finish before the
  // members the coroutines use are destroyed.
  ~TlsTestServer() {
    ioc_.stop();
    thread_.join();
  }

  // Needs no lock: port_ is set before the thread starts and does not change afterwards.
  std::uint16_t port() const { return port_; }
  // Server names received in the handshakes, in order ("" when none was sent).
  std::vector<std::string> server_names() const {
    std::lock_guard lock(mu_);
    return names_;
  }
  int served() const {
    std::lock_guard lock(mu_);
    return served_;
  }

 private:
  using Tls = boost::beast::ssl_stream<boost::beast::tcp_stream>;

  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      // as_tuple hands errors back as values instead of throwing, here and in session().
      auto [ec, socket] = co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      boost::asio::co_spawn(ioc_, session(std::move(socket)), boost::asio::detached);
    }
  }

  boost::asio::awaitable<void> session(boost::asio::ip::tcp::socket socket) {
    namespace http = boost::beast::http;
    namespace websocket = boost::beast::websocket;
    constexpr auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
    auto stream = std::make_unique<Tls>(std::move(socket), ssl_);
    auto [hec] = co_await stream->async_handshake(boost::asio::ssl::stream_base::server, tuple);
    {
      // Recorded before the handshake result is looked at, so a client that rejects the
      // certificate still leaves an entry.
      const char* sni = SSL_get_servername(stream->native_handle(), TLSEXT_NAMETYPE_host_name);
      std::lock_guard lock(mu_);
      names_.push_back(sni ? sni : "");
    }
    if (hec) co_return;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> req;
    auto [rec, rn] = co_await http::async_read(*stream, buffer, req, tuple);
    if (rec) co_return;
    {
      std::lock_guard lock(mu_);
      // Counts requests read in full, upgrades included; a connection that fails in the handshake
      // adds nothing.
      ++served_;
    }
    if (websocket::is_upgrade(req)) {
      websocket::stream<Tls> ws(std::move(*stream));
      auto [aec] = co_await ws.async_accept(req, tuple);
      if (aec) co_return;
      // Messages are read and dropped. The pending read also lets Beast answer pings and the
      // closing handshake, and its error ends the session.
      for (;;) {
        boost::beast::flat_buffer b;
        auto [e, n] = co_await ws.async_read(b, tuple);
        if (e) co_return;
      }
    }
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.body() = "ok";
    res.keep_alive(false);
    res.prepare_payload();
    // The results of the write and the shutdown are ignored, as the session ends here either way.
    co_await http::async_write(*stream, res, tuple);
    co_await stream->async_shutdown(tuple);
  }

  boost::asio::io_context ioc_{1};
  boost::asio::ssl::context ssl_{boost::asio::ssl::context::tls_server};
  boost::asio::ip::tcp::acceptor acceptor_{ioc_};
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> names_;
  int served_ = 0;
};

}  // namespace atb_test
