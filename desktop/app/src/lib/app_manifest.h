#pragma once
// The application manifest, built from the compiled-in constants.
#include "corvane/shellkit/manifest.h"

namespace corvane::app {

// Ends the process if a compiled-in text does not parse (a broken build).
shellkit::AppManifest build_app_manifest(shellkit::LocalOriginResolver assets);

}  // namespace corvane::app
