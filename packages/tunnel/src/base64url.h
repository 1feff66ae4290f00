// Unpadded base64url (RFC 4648, section 5) as the connection token uses it.
#pragma once

#include <string>
#include <string_view>

#include "corvane/base/result.h"

namespace corvane::tunnel {

std::string base64url_encode(std::string_view bytes);

// Carriage returns and line feeds are skipped; any other character outside
// the alphabet, "=" or a lone trailing character fails with
// "illegal base64 data at input byte N".
Result<std::string> base64url_decode(std::string_view text);

}  // namespace corvane::tunnel
