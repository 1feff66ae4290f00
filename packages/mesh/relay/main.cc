// corvane-relay: the relay server of the mesh layer. See ../README.md.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "corvane/base/diagnostics.h"
#include "lookup/stun_responder.h"
#include "mesh/relay_server.h"

namespace {

void usage() {
  corvane::diagnostic_text(
      "usage: corvane-relay [--listen ADDRESS:PORT] [--cert FILE --key FILE]\n"
      "                     [--max-sender-bytes N] [--max-relay-bytes N]\n"
      "                     [--keepalive-ms N] [--login-timeout-ms N]\n"
      "                     [--max-pending N] [--max-pending-per-source N]\n"
      "                     [--max-connections-per-source N] [--threads N] [--stun-port N]\n"
      "  --max-sender-bytes N  bytes one sender may have waiting for one\n"
      "                 destination (16 MiB); beyond it the sender is not read\n"
      "                 until they drain\n"
      "  --max-relay-bytes N  bytes all senders may have waiting (64 MiB); beyond\n"
      "                 it those holding the most are not read until theirs drain\n"
      "  --max-pending N  logins in progress in all (256); beyond it the oldest\n"
      "                 is closed to make room\n"
      "  --max-pending-per-source N, --max-connections-per-source N\n"
      "                 logins in progress and connections open from one source,\n"
      "                 an IPv4 address or an IPv6 /64 (16 and 1024); more from it\n"
      "                 are closed at once\n"
      "  --threads N    threads that serve the connections (default: one per\n"
      "                 core, at most 4)\n"
      "  --stun-port N  also answer STUN binding requests over UDP on the listen\n"
      "                 address, port N (0: any free port); without it, no STUN\n");
}

bool parse_number(const char* s, unsigned long long& out) {
  if (!*s) return false;
  char* end = nullptr;
  errno = 0;
  out = std::strtoull(s, &end, 10);
  return errno == 0 && *end == '\0' && s[0] != '-';
}

}  // namespace

int main(int argc, char** argv) {
  // Plain lines: the relay's own name theirs, the mesh layer's begin "mesh: ".
  corvane::set_diagnostics_prefix("");
  mesh::RelayServerConfig cfg;
  std::optional<std::uint16_t> stun_port;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      usage();
      return 0;
    }
    if (i + 1 >= argc) {
      usage();
      return 2;
    }
    const char* v = argv[++i];
    unsigned long long n = 0;
    if (a == "--listen") {
      std::string s = v;
      auto colon = s.rfind(':');
      if (colon == std::string::npos || !parse_number(s.c_str() + colon + 1, n) || n > 65535) {
        corvane::diagnostic_line(std::string("corvane-relay: bad --listen ") + v);
        return 2;
      }
      cfg.listen_address = s.substr(0, colon);
      if (cfg.listen_address.size() > 2 && cfg.listen_address.front() == '[')
        cfg.listen_address = cfg.listen_address.substr(1, cfg.listen_address.size() - 2);
      cfg.port = static_cast<std::uint16_t>(n);
    } else if (a == "--cert") {
      cfg.cert_file = v;
    } else if (a == "--key") {
      cfg.key_file = v;
    } else if (parse_number(v, n) && a == "--max-sender-bytes" && n > 0) {
      cfg.max_sender_bytes = n;
    } else if (parse_number(v, n) && a == "--max-relay-bytes" && n > 0) {
      cfg.max_relay_bytes = n;
    } else if (parse_number(v, n) && a == "--keepalive-ms" && n > 0) {
      cfg.keepalive_interval = std::chrono::milliseconds(n);
    } else if (parse_number(v, n) && a == "--login-timeout-ms" && n > 0) {
      cfg.login_timeout = std::chrono::milliseconds(n);
    } else if (parse_number(v, n) && a == "--max-pending" && n > 0) {
      cfg.max_pending_logins = n;
    } else if (parse_number(v, n) && a == "--max-pending-per-source" && n > 0) {
      cfg.max_pending_logins_per_source = n;
    } else if (parse_number(v, n) && a == "--max-connections-per-source" && n > 0) {
      cfg.max_connections_per_source = n;
    } else if (parse_number(v, n) && a == "--threads" && n > 0 && n <= 256) {
      cfg.threads = n;
    } else if (parse_number(v, n) && a == "--stun-port" && n <= 65535) {
      stun_port = static_cast<std::uint16_t>(n);
    } else {
      corvane::diagnostic_line("corvane-relay: bad argument " + a + " " + v);
      usage();
      return 2;
    }
  }
  if (cfg.cert_file.empty() != cfg.key_file.empty()) {
    corvane::diagnostic_line("corvane-relay: --cert and --key go together");
    return 2;
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before the server's thread starts
  std::signal(SIGPIPE, SIG_IGN);

  mesh::RelayServer server(cfg);
  if (auto st = server.start(); !st) {
    corvane::diagnostic_line("corvane-relay: " + st.message());
    return 1;
  }
  std::printf("listening on %s:%u\n", cfg.listen_address.c_str(), unsigned(server.port()));

  // STUN gets its own io_context and thread so it never waits behind relay traffic.
  asio::io_context stun_io;
  mesh::stun::StunResponder stun(stun_io);
  std::jthread stun_thread;
  if (stun_port) {
    if (auto st = stun.start(cfg.listen_address, *stun_port); !st) {
      corvane::diagnostic_line("corvane-relay: " + st.message());
      server.stop();
      return 1;
    }
    stun_thread = std::jthread([&stun_io] { stun_io.run(); });
    std::printf("stun on %s:%u\n", cfg.listen_address.c_str(), unsigned(stun.port()));
  }
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  stun.close();
  if (stun_thread.joinable()) stun_thread.join();
  server.stop();
  return 0;
}
