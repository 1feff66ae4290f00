/*
 * Runs a serving node. start checks the port range, takes the relay map from the config or the
 * environment, picks the fastest home region, and builds a Node that accepts sessions and keeps
 * its relay link up by itself. The node exists only from a successful start until close. Before
 * start and after close, stats gives empty counters, and the destructor calls close.
 */
#include "mesh/server.h"

#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "node/node.h"
#include "relay_client/home_region.h"

namespace mesh {

namespace {
// Bounds the first relay connect in start; a node that misses it is dropped.
constexpr auto kStartTimeout = std::chrono::seconds(15);

// Unset or empty gives none. So do trailing text, a leading minus or a value over 65535: "8080x",
// "-0" and "70000" all give none.
std::optional<std::uint16_t> direct_port_from_env() {
  const char* v = std::getenv("CORVANE_MESH_DIRECT_PORT");
  if (!v || !*v) return std::nullopt;
  char* end = nullptr;
  unsigned long n = std::strtoul(v, &end, 10);
  if (*end != '\0' || n > 65535 || v[0] == '-') return std::nullopt;
  return static_cast<std::uint16_t>(n);
}

// Splits a comma list and drops empty items: "a,,b," gives a and b, and an unset variable gives an
// empty list.
std::vector<std::string> direct_addresses_from_env() {
  std::vector<std::string> out;
  const char* v = std::getenv("CORVANE_MESH_DIRECT_ADDRESSES");
  std::string list = v ? v : "";
  std::size_t at = 0;
  while (at < list.size()) {
    auto comma = list.find(',', at);
    if (comma == std::string::npos) comma = list.size();
    if (comma > at) out.push_back(list.substr(at, comma - at));
    at = comma + 1;
  }
  return out;
}
}  // namespace

// home is kept after start so home_region can report it; node is null except between a successful
// start and close.
struct Server::Impl {
  ServerConfig config;
  RelayRegion home;
  std::unique_ptr<Node> node;
};

Server::Server(ServerConfig config) : impl_(std::make_unique<Impl>()) {
  impl_->config = std::move(config);
}

Server::~Server() {
  close();
}

corvane::Status Server::start() {
  auto& c = impl_->config;
  // A first_port of 0 counts as no port, so an empty or reversed range fails before any network
  // work.
  if (c.first_port == 0 || c.last_port < c.first_port) return corvane::Error{"no served port"};
  RelayMap map;
  if (c.relay_map) {
    map = *c.relay_map;
  } else {
    map = TRY(fetch_relay_map_from_env());
  }
  // Probes every relay node in the map and keeps the region whose node connected fastest.
  impl_->home = TRY(pick_home_region(map));

  Node::Options o;
  o.key = c.private_key;
  o.accept_sessions = true;
  o.first_port = c.first_port;
  o.last_port = c.last_port;
  o.selector = c.flow_selector;
  o.connect_loopback = c.connect_loopback;
  // Always set for a server: a dropped relay link is retried in the background.
  o.keep_connected = true;
  o.access_secret = c.access_secret;
  o.on_relay_login = c.on_relay_login;
  // Direct paths are on unless a port is named: any free port, so two
  // serving nodes on one host never collide.
  o.direct_port = c.direct_port ? c.direct_port : direct_port_from_env().value_or(0);
  // The environment list is read only when the config names no addresses.
  o.direct_addresses =
      c.direct_addresses.empty() ? direct_addresses_from_env() : c.direct_addresses;
  impl_->node = std::make_unique<Node>(std::move(o));
  // On failure the half-built node is destroyed, so stats and close find no node and a later start
  // can try again.
  if (auto st = impl_->node->connect(impl_->home, Clock::now() + kStartTimeout); !st) {
    impl_->node.reset();
    return st;
  }
  return {};
}

NodePublicKey Server::public_key() const {
  return impl_->config.private_key.public_key();
}

RelayRegion Server::home_region() const {
  return impl_->home;
}

Stats Server::stats() const {
  return impl_->node ? impl_->node->stats() : Stats{};
}

// Resets the node after closing it, so a second call, including the one from the destructor, does
// nothing.
void Server::close() {
  if (impl_->node) {
    impl_->node->close();
    impl_->node.reset();
  }
}

}  // namespace mesh
