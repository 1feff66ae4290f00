// Callbacks waiting for an answer, each until its deadline: an answer takes
// its entry out by key, expire() hands over those whose time has come, and
// drain() whatever is left when the owner ends. Entries are removed before
// they are handed over, so a callback may use the table. Lives on one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mesh/mesh.h"

namespace mesh {

template <class Key, class Entry>
class DeadlineTable {
 public:
  void add(const Key& key, Deadline deadline, Entry entry) {
    slots_.insert_or_assign(key, Slot{deadline, std::move(entry)});
  }

  // With a key of the table's own choosing, for callers that need no particular one.
  Key add(Deadline deadline, Entry entry) requires std::is_integral_v<Key> {
    Key key = next_key_++;
    add(key, deadline, std::move(entry));
    return key;
  }

  std::optional<Entry> take(const Key& key) {
    auto it = slots_.find(key);
    if (it == slots_.end()) return std::nullopt;
    Entry e = std::move(it->second.entry);
    slots_.erase(it);
    return e;
  }

  template <class F>
  void expire(Clock::time_point now, F on_expired) {
    std::vector<Entry> due;
    for (auto it = slots_.begin(); it != slots_.end();) {
      if (it->second.deadline > now) {
        ++it;
        continue;
      }
      due.push_back(std::move(it->second.entry));
      it = slots_.erase(it);
    }
    for (auto& e : due) on_expired(e);
  }

  template <class F>
  void drain(F f) {
    auto slots = std::move(slots_);
    slots_.clear();
    for (auto& [key, slot] : slots) f(slot.entry);
  }

  bool empty() const { return slots_.empty(); }
  std::size_t size() const { return slots_.size(); }

 private:
  struct Slot {
    Deadline deadline;
    Entry entry;
  };
  std::unordered_map<Key, Slot> slots_;
  Key next_key_ = 1;
};

}  // namespace mesh
