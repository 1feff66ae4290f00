// A quiet dialler's relayed upload beside full-speed floods at the serving
// node's key: for 1, 2, 4, 8 and 16 flooding keys, rounds of a 64 MiB upload
// through an echo and back, whether it arrived whole (SHA-256), how long it
// took, and the relay's peak resident memory. The relay is the corvane-relay
// program, a process of its own; the serving node, the dialler and the
// flooders run here. Run by flood-benchmark in a network namespace (no
// direct path); it prints figures and asserts nothing.
//
//   mesh_flood_bench RELAY_PROGRAM [ROUNDS] [MIB]
#include <signal.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "crypto/transport_cipher.h"
#include "mesh/client.h"
#include "mesh/server.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using Sha256 = std::array<std::uint8_t, crypto_hash_sha256_BYTES>;

// The relay program on a free port of 127.0.0.1, until destroyed.
struct RelayProcess {
  explicit RelayProcess(const char* program) {
    int out[2];
    if (::pipe(out) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      ::execl(program, program, "--listen", "127.0.0.1:0", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    const auto colon = line.rfind(':');
    if (line.rfind("listening on", 0) == 0 && colon != std::string::npos)
      port = static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1)));
  }
  ~RelayProcess() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  // VmHWM of /proc/PID/status, in MiB.
  double peak_mib() const {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!f) return 0;
    char line[256];
    std::size_t kib = 0;
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "VmHWM: %zu kB", &kib) == 1) break;
    std::fclose(f);
    return kib / 1024.0;
  }
  pid_t pid = -1;
  std::uint16_t port = 0;
};

Sha256 sha256(const std::vector<std::uint8_t>& data) {
  Sha256 h;
  crypto_hash_sha256(h.data(), data.data(), data.size());
  return h;
}

// Up through the echo and back on one stream; true when what came back is
// what went.
bool upload(mesh::Client& c, std::uint16_t port, const std::vector<std::uint8_t>& data) {
  auto s = c.dial(port, mesh::Clock::now() + 30s);
  if (!s) {
    std::fprintf(stderr, "dial: %s\n", s.message().c_str());
    return false;
  }
  const int fd = s->get();
  std::jthread writer([&] {
    mesh::testing::write_all(fd, data.data(), data.size());
    ::shutdown(fd, SHUT_WR);
  });
  std::vector<std::uint8_t> back;
  back.reserve(data.size());
  return mesh::testing::read_to_eof(fd, back) && sha256(back) == sha256(data);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: mesh_flood_bench RELAY_PROGRAM [ROUNDS] [MIB]\n", stderr);
    return 2;
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::size_t size = (argc > 3 ? std::stoul(argv[3]) : 64) << 20;
  if (sodium_init() < 0) return 1;
  ::signal(SIGPIPE, SIG_IGN);
  constexpr std::uint16_t kPort = 7000;
  const auto data = mesh::testing::pattern(size, 7);
  std::printf("keys  round  whole  seconds  relay peak RSS (MiB)\n");
  for (int keys : {1, 2, 4, 8, 16}) {
    RelayProcess relay(argv[1]);
    if (!relay.port) {
      std::fputs("the relay did not start\n", stderr);
      return 1;
    }
    mesh::testing::EchoServer echo;
    mesh::ServerConfig sc = mesh::testing::forwarding_server(kPort, echo.port());
    const mesh::RelayMap map = mesh::testing::relay_map_for(relay.port);
    sc.relay_map = map;
    mesh::Server server(sc);
    if (auto st = server.start(); !st) {
      std::fprintf(stderr, "serve: %s\n", st.message().c_str());
      return 1;
    }
    mesh::ClientConfig cc;
    cc.server_key = server.public_key();
    cc.regions = map.regions;
    mesh::Client client(cc);
    if (auto st = client.ping(mesh::Clock::now() + 30s); !st) {
      std::fprintf(stderr, "ping: %s\n", st.message().c_str());
      return 1;
    }
    mesh::testing::RelayFlood flood(map.regions[0].nodes[0], server.public_key(), keys,
                                    std::uint8_t(mesh::PacketType::kTransport), 60000);
    mesh::testing::eventually([&] { return flood.logged_in() == keys; }, 60s);
    for (int round = 1; round <= rounds; ++round) {
      const auto started = std::chrono::steady_clock::now();
      const bool whole = upload(client, kPort, data);
      const double secs =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      std::printf("%4d  %5d  %5s  %7.1f  %.0f\n", keys, round, whole ? "yes" : "NO", secs,
                  relay.peak_mib());
      std::fflush(stdout);
    }
  }
  return 0;
}
