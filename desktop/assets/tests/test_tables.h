// Tables generated at build time from tests/fixture and from an empty folder.
#pragma once

#include "corvane/assets/embedded_assets.h"

namespace corvane::assets::testing {
const EmbeddedAssets& fixture_assets();
const EmbeddedAssets& empty_assets();
}  // namespace corvane::assets::testing
