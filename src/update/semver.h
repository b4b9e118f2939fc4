// Semantic versions (major.minor.patch, an optional pre-release after "-", optional build
// metadata after "+") and their precedence, so the self-updater offers only a newer release.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace nestora {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre_release;  // identifiers between "-" and "+"; empty for a release
};

// Strict: no leading zeros in numbers, no empty identifiers, no "v" prefix, no spaces. Build
// metadata is checked and dropped (it takes no part in precedence).
Result<SemVer> parse_semver(std::string_view text);

// Negative, zero or positive as a is older than, as new as, or newer than b. A pre-release is
// older than its release; pre-release identifiers compare one by one, numbers numerically
// and below words, words in ASCII order, and a shorter list below a longer one it begins.
int compare_semver(const SemVer& a, const SemVer& b);

}  // namespace nestora
