#include "corvane/base/errno_text.h"

#include <cstring>

namespace corvane {

std::string errno_text(int err) {
  char buffer[256];
  // The GNU strerror_r: the text may be a static string rather than buffer.
  return ::strerror_r(err, buffer, sizeof buffer);
}

}  // namespace corvane
