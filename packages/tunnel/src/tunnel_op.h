// The command record that dial mode reads from standard input, one JSON
// object per line: {"op":"ping"}.
#pragma once

#include <string>
#include <string_view>

#include "corvane/base/result.h"

namespace corvane::tunnel {

struct TunnelOp {
  std::string op;
};

// Classic decoding: the whole line must be one valid JSON value; an object's
// keys match "op" exactly or without regard to case, the last match wins,
// other keys are ignored, a null `op` changes nothing; a top-level value that
// is not an object or null, or an `op` that is not a string or null, fails.
Result<TunnelOp> decode_tunnel_op(std::string_view line);

}  // namespace corvane::tunnel
