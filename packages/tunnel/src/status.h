// Errors as values: the tunnel uses the mesh layer's Status and Result (a
// failure is its text, as the program reports it, and a code).
#pragma once

#include "mesh/result.h"

namespace corvane::tunnel {

using mesh::Error;
using mesh::Status;
template <class T>
using Result = mesh::Result<T>;

}  // namespace corvane::tunnel
