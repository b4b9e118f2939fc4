// Base64 with the standard alphabet, as signatures and keys are written.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace nestora {

// Standard alphabet with "=" padding, padding required and canonical (unused bits zero), no
// whitespace or line breaks anywhere.
Result<std::string> base64_decode_strict(std::string_view text);
std::string base64_encode(std::string_view bytes);

}  // namespace nestora
