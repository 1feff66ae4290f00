// Two-way copy between two connected sockets.
#pragma once

#include "corvane/base/unique_fd.h"

namespace mesh {

// Copies bytes both ways until both directions have ended. When one side's
// input ends, the other side's write half is shut down (half-close). A write
// that fails, or a side that is gone both ways, ends the whole proxy and
// resets a TCP side rather than ending it in order. Both
// sockets are closed on return. Blocks the calling thread.
void proxy(corvane::UniqueFd a, corvane::UniqueFd b);

}  // namespace mesh
