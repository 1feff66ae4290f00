/*
 * Builds the OpenSSL-backed asio contexts for relay links: a client context that refuses anything
 * older than TLS 1.2, a per-stream step that sets SNI and the name the certificate must carry, and
 * a server context loaded from PEM files or from a certificate made in memory. The name is set on
 * the stream's own SSL object rather than on the context, so prepare_client_tls runs once per
 * TlsStream, before its handshake, while one client context can serve many streams.
 */
#include "crypto/tls.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace mesh {

std::unique_ptr<asio::ssl::context> make_client_tls(bool verify) {
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  ctx->set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 |
                   asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
  // AES-128-GCM first: the relayed bytes are already sealed end to end, and
  // it costs the relay and the node less per byte than AES-256.
  SSL_CTX_set_ciphersuites(ctx->native_handle(),
                           "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:"
                           "TLS_CHACHA20_POLY1305_SHA256");
  if (verify) {
    // With verify on, certificates are checked against the platform's default CA locations;
    // nothing else is loaded as a trust root.
    ctx->set_default_verify_paths();
    ctx->set_verify_mode(asio::ssl::verify_peer);
  } else {
    ctx->set_verify_mode(asio::ssl::verify_none);
  }
  return ctx;
}

corvane::Status prepare_client_tls(TlsStream& s, const std::string& name, bool verify) {
  asio::error_code ec;
  asio::ip::make_address(name, ec);
  bool is_ip = !ec;
  SSL* ssl = s.native_handle();
  // TLS does not allow IP literals in SNI, so SNI is left out for them and for an empty name.
  if (!name.empty() && !is_ip) SSL_set_tlsext_host_name(ssl, name.c_str());
  if (verify) {
    if (name.empty())
      return corvane::Error{"relay node has no name to verify its certificate against"};
    // An IP literal must match an IP entry of the certificate and a host name must match a DNS
    // name; both calls return 1 on success.
    int ok = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str())
                   : SSL_set1_host(ssl, name.c_str());
    if (ok != 1) return corvane::Error{"cannot set the certificate name " + name};
  }
  return {};
}

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};

// Generates a P-256 key and a self-signed certificate for it, valid from an hour ago for a year,
// and installs both in the context. The unique_ptrs free the local references on every return,
// while the context keeps its own references to the key and the certificate.
corvane::Status use_self_signed(asio::ssl::context& ctx) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return corvane::Error{"cannot generate a key"};
  std::unique_ptr<X509, X509Free> cert(X509_new());
  if (!cert) return corvane::Error{"cannot make a certificate"};
  // The value 2 encodes an X.509 version 3 certificate.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Backdated by an hour so that a peer whose clock runs a little behind still sees the
  // certificate as valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 365);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("corvane-relay"), -1, -1, 0);
  // Issuer and subject are the same, so a client that verifies against the default CA paths does
  // not accept this certificate.
  X509_set_issuer_name(cert.get(), name);
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
    return corvane::Error{"cannot sign the certificate"};
  SSL_CTX* native = ctx.native_handle();
  if (SSL_CTX_use_certificate(native, cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(native, key.get()) != 1)
    return corvane::Error{"cannot use the self-signed certificate"};
  return {};
}

}  // namespace

corvane::Result<std::unique_ptr<asio::ssl::context>> make_server_tls(const std::string& cert_file,
                                                                     const std::string& key_file) {
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  // single_dh_use makes each handshake use a fresh key exchange.
  ctx->set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 |
                   asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1 |
                   asio::ssl::context::single_dh_use);
  // Idle connections hold no TLS record buffers.
  SSL_CTX_set_mode(ctx->native_handle(), SSL_MODE_RELEASE_BUFFERS);
  // Nothing here resumes a session: tickets would be work for nothing.
  SSL_CTX_set_num_tickets(ctx->native_handle(), 0);
  // Only both paths empty selects the self-signed certificate; if just one is empty, loading that
  // empty path fails and its error is returned.
  if (cert_file.empty() && key_file.empty()) {
    TRY(use_self_signed(*ctx));
    return ctx;
  }
  asio::error_code ec;
  // The chain file is PEM, leaf certificate first, followed by any intermediates.
  ctx->use_certificate_chain_file(cert_file, ec);
  if (ec) return corvane::Error{"loading certificate " + cert_file + ": " + ec.message()};
  ctx->use_private_key_file(key_file, asio::ssl::context::pem, ec);
  if (ec) return corvane::Error{"loading key " + key_file + ": " + ec.message()};
  return ctx;
}

}  // namespace mesh
