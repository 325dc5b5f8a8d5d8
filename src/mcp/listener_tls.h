#pragma once

// TLS on the MCP listeners: the server's certificate chain and key, loaded and checked once at
// start. What serves a TLS connection lives with the listener (mcp/http_server.h).

#include <expected>
#include <memory>
#include <string>

#include "util/error.h"

namespace zrv::mcp {

// The listeners' TLS settings: TLS 1.2 and 1.3 only, the platform OpenSSL's default ciphers.
class ListenerTLS;

// Loads the PEM certificate chain and its private key. An unreadable file, one that holds no
// certificate or key, an encrypted key, or a key that does not match the certificate is an error
// that names the setting (LISTEN_TLS_CERT, LISTEN_TLS_KEY).
std::expected<std::shared_ptr<const ListenerTLS>, util::Error> LoadListenerTLS(
    const std::string& certFile, const std::string& keyFile);

}  // namespace zrv::mcp
