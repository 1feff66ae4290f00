// TLS contexts for relay links (client side) and the relay server.
#pragma once

#include <memory>
#include <string>

#include "corvane/base/result.h"
#include "crypto/tls_stream.h"
#include "support/asio_config.h"

namespace mesh {

// A client context; verify=false accepts any certificate (insecure-for-tests).
std::unique_ptr<asio::ssl::context> make_client_tls(bool verify);

// Sets SNI and, when verifying, the host name that the certificate must match.
corvane::Status prepare_client_tls(TlsStream& s, const std::string& name, bool verify);

// A server context from PEM files, or with a fresh self-signed certificate
// when both paths are empty.
corvane::Result<std::unique_ptr<asio::ssl::context>> make_server_tls(const std::string& cert_file,
                                                                     const std::string& key_file);

}  // namespace mesh
