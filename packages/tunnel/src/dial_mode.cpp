/*
 * Runs dial mode. run_dial checks the flags and the token, builds the client through the context,
 * pings to register, opens the listener and emits ready. An acceptor thread then hands each local
 * connection to a ConnectionThreads task that forwards it through the shared client, while the
 * main thread answers ping lines with path events. When input ends, teardown runs in a fixed
 * order: stop and join the acceptor, close the client, join the tasks.
 */
#include "dial_mode.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "connection_threads.h"
#include "emit.h"
#include "flag_set.h"
#include "line_reader.h"
#include "mesh/client.h"
#include "ready_timeout.h"
#include "text.h"
#include "tunnel_op.h"
#include "write_all.h"

namespace corvane::tunnel {
namespace {

constexpr const char* kTokenEnv = "CORVANE_TUNNEL_TOKEN";
constexpr std::chrono::seconds kProbeTimeout{10};

mesh::RelayNode to_mesh(const TokenNode& n) {
  mesh::RelayNode out;
  out.name = n.name;
  out.region_id = n.region_id;
  out.host_name = n.host;
  out.cert_name = n.cert_name;
  out.ipv4 = n.ipv4;
  out.ipv6 = n.ipv6;
  out.stun_port = n.stun_port;
  out.relay_port = n.relay_port;
  out.insecure_for_tests = n.insecure_for_tests;
  return out;
}

}  // namespace

// Rebuilds the token's regions and nodes in the mesh layer's types, in the same order, and carries
// over the server key, the home region id and the access secret.
mesh::ClientConfig client_config(const Token& token) {
  mesh::ClientConfig config;
  config.server_key.bytes = token.server_key;
  for (const TokenRegion& r : token.regions) {
    mesh::RelayRegion region;
    region.id = r.id;
    region.code = r.code;
    region.name = r.name;
    for (const TokenNode& n : r.nodes) region.nodes.push_back(to_mesh(n));
    config.regions.push_back(std::move(region));
  }
  config.region_id = token.region_id;
  config.access_secret = token.access_secret;
  return config;
}

namespace {

class MeshDialClient final : public DialClient {
 public:
  explicit MeshDialClient(const Token& token) : client_(client_config(token)) {}
  Status ping(mesh::Deadline deadline) override { return client_.ping(deadline); }
  Status forward(std::uint16_t port, const UniqueFd& local, mesh::Deadline deadline) override {
    return client_.forward(port, local, deadline);
  }
  Result<mesh::PathInfo> probe_path(mesh::Deadline deadline) override {
    return client_.probe_path(deadline);
  }
  void close() override { client_.close(); }

 private:
  mesh::Client client_;
};

void forward(DialClient& client, const UniqueFd& local, std::uint16_t port) {
  // Each connection gets its own deadline, counted from when its task starts rather than from when
  // the mode became ready.
  const auto deadline = mesh::deadline_after(ready_timeout());
  // The stream carries the connection itself; on failure it closes without a report.
  (void)client.forward(port, local, deadline);
}

void accept_loop(std::stop_token stop, int listener_fd, std::shared_ptr<DialClient> client,
                 std::uint16_t port, ConnectionThreads& forwarding) {
  for (;;) {
    auto conn = accept_connection(listener_fd, stop);
    if (!conn) return;  // the listener was shut down, or the mode is ending
    // A task sets its connection's stream up; the stream then carries it.
    // Out of threads, this connection is closed unserved and the next may fit.
    auto local = std::make_shared<UniqueFd>(std::move(conn.value()));
    // The result is ignored: a refused start loses only this connection, and the loop keeps
    // accepting.
    forwarding.start([client, local, port] { forward(*client, *local, port); });
  }
}

void handle_stdin(DialContext& context, DialClient& client) {
  LineReader reader(context.in_fd);
  // This loop runs until standard input ends, fails or sends an over-long line. Blank lines,
  // undecodable lines and ops other than ping are skipped.
  while (auto line = reader.next()) {
    if (trim_space(*line).empty()) continue;
    auto op = decode_tunnel_op(*line);
    if (!op.is_ok() || op.value().op != "ping") continue;
    // The probe runs on this thread and can take up to the 10 s probe timeout before the event is
    // written.
    emit(path_event(client), context.out_fd);
  }
}

}  // namespace

std::string_view establish_stage(const Status& failure) {
  return failure.code() == ErrorCode::kRelayRegion ? "derp-connect" : "establish";
}

PathEvent path_event(DialClient& client) {
  PathEvent event;
  auto probe = client.probe_path(mesh::deadline_after(kProbeTimeout));
  // A failed probe yields the default event: not direct, no endpoint or region, and a latency of
  // 0.
  if (!probe) return event;
  const mesh::PathInfo& info = probe.value();
  // Converts seconds to milliseconds, e.g. 0.0123 s becomes 12.3 ms.
  event.latency_ms = info.latency_seconds * 1000;
  event.direct = !info.endpoint.empty();
  if (event.direct) {
    event.endpoint = info.endpoint;
  } else if (info.region_id != 0) {
    event.derp_region = info.region_id;
    event.derp_code = info.region_code;
  }
  return event;
}

DialContext process_dial_context() {
  DialContext context;
  // Copies the variable's value; an unset variable becomes nothing, and run_dial treats an empty
  // value the same way.
  context.getenv = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  context.make_client = [](const Token& token) -> std::shared_ptr<DialClient> {
    return std::make_shared<MeshDialClient>(token);
  };
  return context;
}

int run_dial(const std::vector<std::string>& args, DialContext& context) {
  // Each failure before the listener is up emits one error event with its stage on out_fd and
  // gives exit code 1.
  const auto fail = [&](std::string_view stage, std::string message) {
    emit(ErrorEvent{std::string(stage), std::move(message)}, context.out_fd);
    return 1;
  };

  std::uint64_t node_port = 0;
  // Flag errors and usage text go to err_fd; a help request also ends as a token-parse failure.
  FlagSet flags("dial", [&](std::string_view text) { write_all(context.err_fd, text); });
  flags.add_uint("node-port", &node_port,
                 "node-side runtime port to forward each accepted connection to");
  if (Status parsed = flags.parse(args); !parsed.is_ok())
    return fail("token-parse", "parsing flags: " + parsed.message());
  // Zero is the default, so it also means the flag was not given. A value such as 70000 is
  // rejected here, before the cast to 16 bits below.
  if (node_port == 0 || node_port > 65535)
    return fail("token-parse", "--node-port is required and must be 1-65535");

  const std::optional<std::string> token_text = context.getenv(kTokenEnv);
  if (!token_text || token_text->empty())
    return fail("token-parse", std::string(kTokenEnv) + " is not set");
  auto token = parse_token(*token_text);
  if (!token.is_ok()) {
    return fail("token-parse", "connection token is not a valid " + std::string(kMeshName) +
                                   " token: " + token.message());
  }

  const auto deadline = mesh::deadline_after(ready_timeout());
  std::shared_ptr<DialClient> client = context.make_client(token.value());
  // Registration is bounded by the ready timeout and finishes before any listener exists, so no
  // local connection is accepted before the serving node has answered.
  if (Status registered = client->ping(deadline); !registered) {
    return fail(establish_stage(registered), registered.message());
  }

  auto listener = context.listen();
  if (!listener) return fail("listen", listener.message());
  emit(ReadyEvent{listener.value().address}, context.out_fd);

  const int listener_fd = listener.value().fd.get();
  const auto port = static_cast<std::uint16_t>(node_port);
  ConnectionThreads forwarding;
  // The acceptor holds its own reference to the client and a reference to forwarding, so
  // forwarding must outlive it; the acceptor is joined below before forwarding is destroyed.
  std::jthread acceptor(accept_loop, listener_fd, client, port, std::ref(forwarding));
  handle_stdin(context, *client);
  // Also wakes an acceptor that waits for descriptors to come free.
  acceptor.request_stop();
  shut_down_listener(listener_fd);
  // The acceptor is joined before join_all so that no task can be started after the list has been
  // drained.
  acceptor.join();
  // Set-ups in progress fail at once, and the streams that run end.
  client->close();
  forwarding.join_all();
  return 0;
}

}  // namespace corvane::tunnel
