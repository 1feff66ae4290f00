/*
 * Returns the source revision that a build-time macro fixes.
 */
#include "mesh/mesh.h"

namespace mesh {

std::string_view source_revision() {
  return CORVANE_MESH_REVISION;
}

}  // namespace mesh
