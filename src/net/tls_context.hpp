// TLS client settings for wss: TLS 1.2 or later, peers verified against the system trust store
// (plus an optional extra CA file), host name checked, SNI sent for names.
#pragma once

#include <memory>
#include <string>

#include <openssl/ssl.h>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include "base/error.hpp"

namespace vantro::net {

// One shared client context per extra CA file ("" for none): loading the system store is costly,
// and a context may serve many connections at once.
Result<std::shared_ptr<boost::asio::ssl::context>> ClientTlsContext(
    const std::string& extra_ca_file);

// Per connection, before the handshake: SNI (names only, never IP literals) and the name or
// address the certificate must carry. `host` is without brackets.
Status PrepareTlsClient(SSL* ssl, const std::string& host);

// "tls: certificate verify failed: <reason>" when verification failed, else "tls: <error>".
Error TlsHandshakeError(const boost::system::error_code& ec, SSL* ssl);

}  // namespace vantro::net
