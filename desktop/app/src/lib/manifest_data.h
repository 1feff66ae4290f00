#pragma once
// Implemented by the C++ that corvane_manifest_gen writes at build time.
#include <string_view>

#include "corvane/shellkit/manifest.h"

namespace corvane::app {

void fill_manifest_constants(shellkit::AppManifest& manifest);
std::string_view manifest_version_text();
std::string_view manifest_dev_url();

}  // namespace corvane::app
