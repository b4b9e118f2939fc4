// Paths and the program's text. Every text in the program is UTF-8, but a path made from a
// plain std::string is read in the ANSI code page by the Windows standard library, so a
// folder such as C:\Users\Zoë would name something else. Wherever a path meets text (an
// environment variable, a manifest, a log record, an error message) it goes through these.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace nestora {

// The path that UTF-8 `text` names. Where paths are bytes (POSIX) the bytes are kept as they
// are, valid UTF-8 or not; where they are UTF-16 (Windows), an ill-formed part becomes
// U+FFFD, which names no file that could be meant. Never throws.
std::filesystem::path path_from_utf8(std::string_view text);

// The path as UTF-8 text. Where paths are UTF-16, a lone surrogate (a name Windows allows
// but no text can hold) becomes U+FFFD; where they are bytes, they come back unchanged.
// Never throws.
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace nestora
