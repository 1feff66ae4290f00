// Fuzzes the settings reader: any bytes either give the defaults or a record
// that the writer turns back into a document reading as the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto settings = corvane::app::parse_settings(text);
  if (!settings) return 0;
  auto again = corvane::app::parse_settings(corvane::app::serialize_settings(*settings));
  if (!again || !(*again == *settings)) std::abort();
  return 0;
}
