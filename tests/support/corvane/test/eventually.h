// Waiting in tests for a state, never for a time.
#pragma once

#include <chrono>
#include <functional>

namespace corvane::test {

// Whether `done` holds within `limit`, asked every `poll` and once more at
// the end. The limit only bounds a failing test: a passing one returns as
// soon as the state is reached, so it is generous.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(60),
                std::chrono::milliseconds poll = std::chrono::milliseconds(20));

}  // namespace corvane::test
