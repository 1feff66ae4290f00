#pragma once
// Per-type application state: one shared record per type, registered once,
// looked up from any thread. Looking up a type that was never registered is a
// programming error and ends the process.
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>

#include "corvane/base/diagnostics.h"

namespace corvane::shellkit {

class StateRegistry {
 public:
  // Returns false (and keeps the first record) when T is already registered.
  template <typename T>
  bool manage(std::shared_ptr<T> record) {
    std::lock_guard lock(mutex_);
    return records_.emplace(std::type_index(typeid(T)), std::move(record)).second;
  }

  template <typename T>
  T& get() const {
    std::shared_ptr<void> found;
    {
      std::lock_guard lock(mutex_);
      auto it = records_.find(std::type_index(typeid(T)));
      if (it != records_.end()) found = it->second;
    }
    if (!found) {
      diagnostic_text(std::string("state not managed for field: ") + typeid(T).name() + "\n");
      std::abort();
    }
    return *static_cast<T*>(found.get());
  }

  template <typename T>
  bool has() const {
    std::lock_guard lock(mutex_);
    return records_.count(std::type_index(typeid(T))) != 0;
  }

 private:
  mutable std::mutex mutex_;
  // Records live until the registry ends (the end of the process in the app).
  std::map<std::type_index, std::shared_ptr<void>> records_;
};

}  // namespace corvane::shellkit
