// What a node does with the streams its peers open: the serving side picks a
// handler by port, and every accepted stream's handler runs on a thread of
// its own, joined once it has finished.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "mesh/flow_handler.h"
#include "node/node_counters.h"
#include "sessions/stream_table.h"

namespace mesh {

class FlowHandlers {
 public:
  // A dialler passes accept = false and refuses every inbound stream.
  // With connect_loopback, streams to a served port are carried on a TCP
  // connection to that port on 127.0.0.1 that the stream table makes itself.
  FlowHandlers(bool accept, std::uint16_t first_port, std::uint16_t last_port,
               FlowSelector selector, bool connect_loopback, NodeCounters& counters);

  // A stream table's environment, all but its send.
  StreamTable::Env table_env();
  // The same for a path through a relay.
  StreamTable::Env relayed_table_env();
  // Joins the handler threads that have finished.
  void reap();
  // Waits for every handler (their streams have ended by then).
  void join_all();

 private:
  FlowHandler select(std::uint16_t port);
  void spawn(FlowHandler handler, corvane::UniqueFd fd);

  bool accept_;
  std::uint16_t first_port_;
  std::uint16_t last_port_;
  FlowSelector selector_;
  bool connect_loopback_;
  NodeCounters& counters_;
  std::mutex selector_mutex_;  // lanes ask for handlers from their own threads
  std::mutex handlers_mutex_;
  std::list<std::pair<std::jthread, std::shared_ptr<std::atomic<bool>>>> handlers_;
};

}  // namespace mesh
