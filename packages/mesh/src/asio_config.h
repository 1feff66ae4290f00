// Standalone Asio with OpenSSL, as every networking unit of the mesh layer uses it.
#pragma once

#include <asio.hpp>
#include <asio/ssl.hpp>

namespace mesh {
using tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;
}  // namespace mesh
