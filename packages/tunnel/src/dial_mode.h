// Dial mode: checks the connection token, registers with the serving node,
// opens a local listener on 127.0.0.1 and forwards each local connection to
// the serving node's port; answers "ping" commands with path events.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/result.h"
#include "corvane/base/unique_fd.h"
#include "event.h"
#include "loopback_tcp.h"
#include "mesh/client.h"
#include "mesh/mesh.h"
#include "mesh/path_info.h"
#include "token.h"

namespace corvane::tunnel {

// What dial mode asks of the mesh client; shared by the main task and the
// forwarding tasks, so every call must be safe from several threads.
class DialClient {
 public:
  virtual ~DialClient() = default;
  virtual Status ping(mesh::Deadline deadline) = 0;
  // Carries an accepted local connection to the port until both directions end.
  virtual Status forward(std::uint16_t port, const UniqueFd& local, mesh::Deadline deadline) = 0;
  virtual Result<mesh::PathInfo> probe_path(mesh::Deadline deadline) = 0;
  // The mode ends: calls in progress fail at once and carried connections close.
  virtual void close() {}
};

// The process's streams, environment and mesh client; tests replace them.
struct DialContext {
  int in_fd = 0;
  int out_fd = 1;
  int err_fd = 2;
  std::function<std::optional<std::string>(const char* name)> getenv;
  std::function<std::shared_ptr<DialClient>(const Token& token)> make_client;
  std::function<Result<Listener>()> listen = listen_loopback;
};

// The context of the real program: fds 0-2, the process environment and a
// mesh client made from the token.
DialContext process_dial_context();

int run_dial(const std::vector<std::string>& args, DialContext& context);

// "derp-connect" when the mesh layer says the failure is about the relay map
// or a relay region (by its code), "establish" otherwise.
std::string_view establish_stage(const Status& failure);

// What the mesh client takes from a parsed token.
mesh::ClientConfig client_config(const Token& token);

// One path probe (10 s deadline) as its event.
PathEvent path_event(DialClient& client);

}  // namespace corvane::tunnel
