/*
 * Serve mode parses --port and --state-dir, loads or creates the persistent node key and access
 * secret in the state folder, and starts a mesh server limited to that one port. It then writes
 * and reports a connection token and blocks until a stop signal arrives. The StopSignal is made
 * first, before the server can start threads. serving() is called only once the token file is
 * written, so a signal during start-up ends the process without any token being reported. Usage
 * errors return 2 and runtime failures return 1.
 */
#include "serve_mode.h"

#include <unistd.h>

#include <cstdint>
#include <string>

#include "corvane/base/diagnostics.h"
#include "emit.h"
#include "flag_set.h"
#include "mesh/mesh.h"
#include "mesh/server.h"
#include "state_files.h"
#include "stop_signal.h"

namespace corvane::tunnel {
namespace {

int fail(const std::string& line, int code) {
  diagnostic_line(line);
  return code;
}

}  // namespace

// Copies the mesh relay map into the token writer's types field by field; host_name becomes host.
// stun_only is kept beside each node so that build_token can leave such nodes out.
HomeRelayRegion home_region_for_token(const mesh::RelayRegion& region) {
  HomeRelayRegion home;
  home.id = region.id;
  home.code = region.code;
  home.name = region.name;
  for (const mesh::RelayNode& n : region.nodes) {
    HomeRelayNode node;
    node.node.name = n.name;
    node.node.region_id = n.region_id;
    node.node.host = n.host_name;
    node.node.cert_name = n.cert_name;
    node.node.ipv4 = n.ipv4;
    node.node.ipv6 = n.ipv6;
    node.node.stun_port = n.stun_port;
    node.node.relay_port = n.relay_port;
    node.node.insecure_for_tests = n.insecure_for_tests;
    node.stun_only = n.stun_only;
    home.nodes.push_back(std::move(node));
  }
  return home;
}

int run_serve(const std::vector<std::string>& args) {
  StopSignal stop;

  std::uint64_t port = 0;
  std::string state_dir;
  FlagSet flags("serve", diagnostic_text);
  flags.add_uint("port", &port, "local corvane runtime port to forward tunnel connections to");
  flags.add_string("state-dir", &state_dir,
                   "directory holding the persistent " + std::string(mesh::kShortName) +
                       " identity + token file (default ~/.corvane/tunnel)");
  if (Status parsed = flags.parse(args); !parsed.is_ok()) return fail(parsed.message(), 2);
  // The range is checked on the 64-bit value before the narrowing cast below, so 65536 is refused
  // rather than wrapping to 0.
  if (port == 0 || port > 65535) return fail("--port is required and must be 1-65535", 2);

  if (state_dir.empty()) state_dir = default_state_dir();
  if (Status made = make_state_dir(state_dir); !made.is_ok()) {
    return fail("creating state dir " + state_dir + ": " + made.message(), 1);
  }
  auto key = load_or_create_key(join_path(state_dir, "key"));
  if (!key.is_ok()) return fail("loading persistent identity: " + key.message(), 1);
  auto secret = load_or_create_secret(join_path(state_dir, "secret"));
  if (!secret.is_ok()) return fail("loading persistent identity: " + secret.message(), 1);

  const auto served = static_cast<std::uint16_t>(port);
  mesh::ServerConfig config;
  config.private_key.bytes = key.value().key;
  config.access_secret = secret.value().key;
  // With the first and last port equal, the server accepts only the published port.
  config.first_port = served;
  config.last_port = served;
  // Each accepted stream reaches the published port on this machine.
  config.connect_loopback = true;
  // Serving goes on without the relay, which the node logs in to again by itself.
  config.on_relay_login = [](bool up, const std::string& text) {
    diagnostic_line((up ? "relay login regained: " : "relay login lost: ") + text);
  };
  mesh::Server server(std::move(config));
  if (Status started = server.start(); !started) {
    return fail("starting " + std::string(mesh::kShortName) + " server: " + started.message(), 1);
  }

  PublicKey public_key = server.public_key().bytes;
  const std::string token =
      build_token(public_key, home_region_for_token(server.home_region()), secret.value().key);
  if (Status written = write_secret_file(join_path(state_dir, "token"), token); !written.is_ok()) {
    // The server is already running at this point, so it is closed before the error is returned.
    server.close();
    return fail("writing token file: " + written.message(), 1);
  }
  stop.serving();
  // created tells whether the node key was made during this run.
  emit(ServingEvent{token, key.value().created});

  stop.wait();
  server.close();
  return 0;
}

}  // namespace corvane::tunnel
