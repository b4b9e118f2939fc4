#include "supervisor/locate.h"

#include <array>
#include <system_error>

#include "core/log.h"
#include "core/utf8_path.h"
#include "platform/desktop.h"
#include "platform/os.h"
#include "platform/process.h"
#include "platform/target.h"

namespace nestora {
namespace fs = std::filesystem;

namespace {

// The path's components, with empty ones (doubled or trailing separators) and inner "."
// dropped, as a component-wise comparison sees them.
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& part : p) {
    if (part.empty()) continue;
    // Only an inner "." is dropped: "a/./b" becomes a, b, but "./a" keeps its dot and so differs
    // from "a".
    if (part == "." && !out.empty()) continue;
    out.push_back(part);
  }
  return out;
}

bool path_exists(const fs::path& p) {
  // With an error code the check does not throw; a path that cannot be examined counts as missing.
  std::error_code ec;
  return fs::exists(p, ec);  // follows links; a folder counts
}

std::optional<fs::path> exe_dir_of(const std::optional<fs::path>& exe) {
  if (!exe) return std::nullopt;
  return lexical_parent(*exe);
}

// A failed lookup becomes an absent path, which leaves the override as the only way to find a
// supervisor.
std::optional<fs::path> running_exe() {
  auto exe = platform::current_exe();
  if (!exe) return std::nullopt;
  return *exe;
}

// Would deleting `candidate` take away the very file that `active` starts? That happens when
// `active` is a link to it under the other name; removing a link, or one of several hard
// links, loses nothing.
bool is_the_active_file(const fs::path& candidate, const fs::path& active) {
  std::error_code ec;
  if (!fs::equivalent(candidate, active, ec) || ec) return false;
  // symlink_status looks at the link itself, not at its target, so a candidate that is a symlink
  // may be deleted.
  if (fs::is_symlink(fs::symlink_status(candidate, ec))) return false;
  auto links = fs::hard_link_count(candidate, ec);
  // The same file with a single hard link means that `active` reaches it through a symlink, which
  // would dangle once the candidate was gone.
  return !ec && links == 1;
}

}  // namespace

std::string supervisor_plain_name(const std::string& base_name) { return base_name + platform::executable_suffix(); }

// On Windows a base name "b" gives "b.exe" and then "b-x86_64-pc-windows-msvc.exe". The plain name
// has to stay first: the search prefers it, and it is the only name supervisor_replace_target
// uses.
std::vector<std::string> supervisor_candidate_names(const std::string& base_name) {
  return {base_name + platform::executable_suffix(),
          base_name + "-" + platform::target_triple() + platform::executable_suffix()};
}

bool same_path(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

// "/a/b/" gives "/a". A single relative name "a" gives an empty path, and only the next step up
// gives nothing. Since ".." is an ordinary component here, "a/b/.." gives "a/b".
std::optional<fs::path> lexical_parent(const fs::path& p) {
  auto parts = components(p);
  if (parts.empty()) return std::nullopt;
  const fs::path& last = parts.back();
  // Stops at the root, so that "/" or a drive root is not cut down to an empty or drive-only path.
  if (last == p.root_directory() || last == p.root_name() || last == p.root_path()) return std::nullopt;
  parts.pop_back();
  fs::path out;
  for (const auto& part : parts) out /= part;
  return out;
}

std::optional<fs::path> resolve_supervisor_binary(const SupervisorSearch& search) {
  if (search.override_path) {
    fs::path p = path_from_utf8(*search.override_path);
    if (path_exists(p)) return p;
  }

  auto dir = exe_dir_of(search.current_exe);
  if (!dir) return std::nullopt;
  const auto names = supervisor_candidate_names(search.base_name);
  for (const auto& name : names) {
    if (auto p = *dir / name; path_exists(p)) return p;
  }

  // A development build runs four folders below the repository root.
  fs::path root = *dir;
  for (int up = 0; up < 4; ++up) {
    auto parent = lexical_parent(root);
    if (!parent) return std::nullopt;
    root = std::move(*parent);
  }
  for (const char* bins : {"macos-bins", "linux-bins", "windows-bins"}) {
    for (const auto& name : names) {
      if (auto p = root / "dist" / bins / name; path_exists(p)) return p;
    }
  }
  return std::nullopt;
}

SupervisorSearch supervisor_search(const Config& config) {
  SupervisorSearch search;
  search.base_name = config.supervisor_base_name;
  search.override_path = platform::environment_utf8(config.supervisor_env_override);
  search.current_exe = running_exe();
  return search;
}

std::optional<fs::path> resolve_supervisor_binary(const Config& config) {
  return resolve_supervisor_binary(supervisor_search(config));
}

Result<fs::path> supervisor_replace_target(const Config& config, const std::optional<fs::path>& exe_dir,
                                           const std::optional<fs::path>& resource_dir) {
  std::vector<fs::path> dirs;
  if (exe_dir) dirs.push_back(*exe_dir);
  if (resource_dir) dirs.push_back(*resource_dir);
  const std::string plain = supervisor_plain_name(config.supervisor_base_name);
  for (const auto& dir : dirs) {
    if (auto p = dir / plain; path_exists(p)) return p;
  }
  // With no such file in either folder, the answer is where one would go, the executable's folder
  // first. The error is left for the case where neither folder is known.
  if (!dirs.empty()) return dirs.front() / plain;
  return Error{"could not resolve supervisor binary directory"};
}

Result<fs::path> supervisor_replace_target(const App& app) {
  return supervisor_replace_target(app.config(), exe_dir_of(running_exe()), app.desktop().resource_dir());
}

// Looks only in the folder of `active`, and only for the two candidate names. Failures are logged
// and not returned, so start-up continues with the leftover in place.
void reap_stale_supervisor_binaries(const Config& config, const fs::path& active) {
  auto dir = lexical_parent(active);
  if (!dir) return;
  for (const auto& name : supervisor_candidate_names(config.supervisor_base_name)) {
    fs::path candidate = *dir / name;
    if (same_path(candidate, active)) continue;
    if (!path_exists(candidate)) continue;
    if (is_the_active_file(candidate, active)) {
      logging::info("keeping stale-named supervisor binary: it is the active executable's target",
                    {logging::field("path", candidate)});
      continue;
    }

    std::error_code ec;
    // fs::remove would delete an empty folder, so a real folder is refused and reported through
    // the same error branch. A symlink to a folder is not a folder here; only the link is removed.
    if (fs::is_directory(fs::symlink_status(candidate, ec))) {
      ec = std::make_error_code(std::errc::is_a_directory);
    } else {
      fs::remove(candidate, ec);
    }
    if (!ec) {
      logging::warn("reaped stale supervisor binary from previous install", {logging::field("stale", candidate)});
    } else {
      logging::warn("could not delete stale supervisor binary — left in place",
                    {logging::field("stale", candidate), logging::field("error", ec.message())});
    }
  }
}

void check_inplace_target(const std::optional<fs::path>& spawn, const Result<fs::path>& replace) {
  // With either side unknown there is nothing to compare, and nothing is logged.
  if (!spawn || !replace) return;
  constexpr std::string_view kVerified = "in-place update target verified — spawn and replace point to the same binary";
  if (same_path(*spawn, *replace)) {
    logging::info(kVerified, {logging::field("path", *spawn)});
    return;
  }
  std::error_code ec_spawn, ec_replace;
  // Resolves links, so two spellings of one file still match. canonical needs the path to exist: a
  // replace target not yet on disk ends in the warning unless its path already equalled the spawn
  // path above.
  auto canon_spawn = fs::canonical(*spawn, ec_spawn);
  auto canon_replace = fs::canonical(*replace, ec_replace);
  if (!ec_spawn && !ec_replace && canon_spawn == canon_replace) {
    logging::info(kVerified, {logging::field("path", *spawn)});
    return;
  }
  logging::warn("in-place updater would NOT take effect — spawn and replace target differ",
                {logging::field("spawn", *spawn), logging::field("replace", *replace)});
}

void check_inplace_target(const App& app) {
  check_inplace_target(resolve_supervisor_binary(app.config()), supervisor_replace_target(app));
}

}  // namespace nestora
