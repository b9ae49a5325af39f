/*
 * Builds and caches OpenSSL client contexts for wss and sets up each connection before its
 * handshake. ClientTlsContext hands out one shared context per extra CA file, built on first use
 * by MakeClientContext with a TLS 1.2 floor, the system trust store plus the optional file, and
 * peer verification on. PrepareTlsClient must run on each SSL object before the handshake so the
 * certificate check knows what to expect, and TlsHandshakeError afterwards turns a failure into
 * text.
 */
#include "net/tls_context.hpp"

#include <map>
#include <mutex>

#include <openssl/x509v3.h>
#include <boost/asio/ip/address.hpp>

namespace vantro::net {
namespace {

namespace ssl = boost::asio::ssl;

Result<std::shared_ptr<ssl::context>> MakeClientContext(const std::string& extra_ca_file) {
  std::shared_ptr<ssl::context> ctx;
  try {
    ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  } catch (const std::exception& e) {
    return Failf("tls: {}", e.what());
  }
  // Older protocol versions are refused in every handshake made from this context.
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_compression);
  boost::system::error_code ec;
  ctx->set_default_verify_paths(ec);
  if (ec) return Failf("tls: loading the system trust store: {}", ec.message());
  if (!extra_ca_file.empty()) {
    ctx->load_verify_file(extra_ca_file, ec);
    if (ec) return Failf("tls: loading CA file {}: {}", extra_ca_file, ec.message());
  }
  ctx->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return Failf("tls: {}", ec.message());
  return ctx;
}

}  // namespace

Result<std::shared_ptr<ssl::context>> ClientTlsContext(const std::string& extra_ca_file) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<ssl::context>> cache;
  {
    std::lock_guard lock(mu);
    if (auto it = cache.find(extra_ca_file); it != cache.end()) return it->second;
  }
  // Built outside the lock (it reads files); a racing builder's copy is simply dropped.
  auto ctx = MakeClientContext(extra_ca_file);
  // A failed build is not cached, so the next call with the same file tries again.
  if (!ctx) return ctx;
  std::lock_guard lock(mu);
  // try_emplace keeps an entry stored first by another caller, so every caller gets the same
  // context for a given file.
  return cache.try_emplace(extra_ca_file, *ctx).first->second;
}

Status PrepareTlsClient(SSL* ssl, const std::string& host) {
  boost::system::error_code ec;
  // Only the error code is used: a host that parses as an IPv4 or IPv6 literal is checked against
  // the certificate's IP addresses instead of its names, and sends no SNI.
  boost::asio::ip::make_address(host, ec);
  const bool is_ip = !ec;
  if (is_ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) {
      return Failf("tls: cannot verify address {}", host);
    }
    return Ok();
  }
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
    return Failf("tls: cannot set server name {}", host);
  }
  // A wildcard must cover a whole label: "*.example.com" may match, "w*.example.com" never does.
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set1_host(ssl, host.c_str()) != 1) return Failf("tls: cannot verify name {}", host);
  return Ok();
}

Error TlsHandshakeError(const boost::system::error_code& ec, SSL* ssl) {
  // The verify result stays X509_V_OK when the chain passed or was never checked, and then the
  // plain error text is used.
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    return Error(
        fmt::format("tls: certificate verify failed: {}", X509_verify_cert_error_string(verify)));
  }
  return Error(fmt::format("tls: {}", ec.message()));
}

}  // namespace vantro::net
