/*
 * Turns version text into a SemVer and orders two of them. parse_semver cuts the text from the
 * back: build metadata first, then the pre-release, and what remains must be three numbers. The
 * ordering goes through the numbers, then the pre-release lists, and it leans on the parser: since
 * numeric identifiers with leading zeros are refused, compare_identifier can order digit strings
 * by length without converting them.
 */
#include "update/semver.h"

#include <algorithm>
#include <charconv>

// GCC 12 at -O3 warns wrongly about "literal" + std::string (its bug 105329).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

namespace nestora {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// The digit check comes first, so a sign or an empty part is refused before the conversion. A lone
// `0` passes, `01` does not.
Result<std::uint64_t> number(std::string_view part, std::string_view what) {
  if (!all_digits(part)) return Error{std::string(what) + " `" + std::string(part) + "` is not a number"};
  if (part.size() > 1 && part[0] == '0')
    return Error{std::string(what) + " `" + std::string(part) + "` has a leading zero"};
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // Only overflow is left to fail here: 18446744073709551615 still fits, one more does not.
  if (ec != std::errc{} || end != part.data() + part.size()) {
    return Error{std::string(what) + " `" + std::string(part) + "` is too large"};
  }
  return value;
}

// Empty parts are kept, so `1..2` gives three parts and an empty text gives one. The parts are
// views into the caller's text and live no longer than it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

Result<std::vector<std::string_view>> identifiers(std::string_view s, std::string_view what, bool numeric_rule) {
  auto parts = split(s, '.');
  for (auto p : parts) {
    if (p.empty()) return Error{std::string(what) + " has an empty identifier"};
    if (!std::all_of(p.begin(), p.end(), identifier_char)) {
      return Error{std::string(what) + " identifier `" + std::string(p) + "` has a character other than [0-9A-Za-z-]"};
    }
    // Only an all-digit identifier counts as a number: with the rule on, `01` is refused while
    // `0a` and `0` pass. Build metadata is read with the rule off.
    if (numeric_rule && all_digits(p) && p.size() > 1 && p[0] == '0') {
      return Error{std::string(what) + " identifier `" + std::string(p) + "` has a leading zero"};
    }
  }
  return parts;
}

int compare_identifier(const std::string& a, const std::string& b) {
  const bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) {
    // Without leading zeros the longer number is the larger one, whatever its size.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (na != nb) return na ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c == 0 ? 0 : 1);
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  const std::string quoted = "`" + std::string(text) + "`";
  auto fail = [&](const Error& e) { return Error{quoted + " is not a semantic version: " + e.text}; };

  std::string_view rest = text;
  // The plus goes first because build metadata may contain hyphens: in `1.0.0+a-b` the hyphen must
  // not start a pre-release.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    if (auto b = identifiers(rest.substr(plus + 1), "build metadata", false); !b) return fail(b.error());
    rest = rest.substr(0, plus);
  }
  std::string_view pre;
  // Tells `1.0.0-`, which fails on its empty identifier, from `1.0.0`, where no pre-release is
  // read.
  bool has_pre = false;
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    pre = rest.substr(dash + 1);
    has_pre = true;
    rest = rest.substr(0, dash);
  }
  auto core = split(rest, '.');
  if (core.size() != 3) return fail(Error{"expected major.minor.patch"});
  SemVer v;
  auto major = number(core[0], "major");
  if (!major) return fail(major.error());
  auto minor = number(core[1], "minor");
  if (!minor) return fail(minor.error());
  auto patch = number(core[2], "patch");
  if (!patch) return fail(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  if (has_pre) {
    auto ids = identifiers(pre, "pre-release", true);
    if (!ids) return fail(ids.error());
    // Copied into strings, so the result does not depend on the caller's text.
    for (auto id : *ids) v.pre_release.emplace_back(id);
  }
  return v;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, std::pair{a.minor, b.minor}, std::pair{a.patch, b.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.pre_release.empty() || b.pre_release.empty()) {
    if (a.pre_release.empty() == b.pre_release.empty()) return 0;
    return a.pre_release.empty() ? 1 : -1;
  }
  const std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i) {
    // The first difference decides: `alpha.2` is below `alpha.10`, as 2 has fewer digits.
    if (int c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0) return c;
  }
  if (a.pre_release.size() == b.pre_release.size()) return 0;
  return a.pre_release.size() < b.pre_release.size() ? -1 : 1;
}

}  // namespace nestora
