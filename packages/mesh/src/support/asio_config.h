// Standalone Asio with OpenSSL, as every networking unit of the mesh layer uses it.
#pragma once

// Asio 1.22 looks for clang's coroutines in <experimental/coroutine> only;
// with libstdc++ they are in <coroutine>.
#if defined(__clang__) && !defined(ASIO_HAS_CO_AWAIT) && __has_include(<coroutine>)
#define ASIO_HAS_CO_AWAIT 1
#endif

#include <asio.hpp>
#include <asio/ssl.hpp>

namespace mesh {
using tcp = asio::ip::tcp;
}  // namespace mesh
