// The text of an errno value, as strerror gives it ("No such file or
// directory"), safe to call from any thread.
#pragma once

#include <string>

namespace corvane {

std::string errno_text(int err);

}  // namespace corvane
