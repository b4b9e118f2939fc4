// Which supervisor executable to start, which one the in-place updater overwrites, and
// removing a copy left under the other file name by an earlier install. File system only;
// nothing is cached, every call looks afresh.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "core/result.h"

namespace nestora {

// `zav-nestora` + suffix, then `zav-nestora-<target triple>` + suffix: the order in which
// they are tried.
std::vector<std::string> supervisor_candidate_names(const std::string& base_name);
std::string supervisor_plain_name(const std::string& base_name);

// The parent folder taken lexically; nothing for a root or an empty path.
std::optional<std::filesystem::path> lexical_parent(const std::filesystem::path& p);

// Component-wise comparison without touching the file system: "a//b", "a/./b" and "a/b/"
// all equal "a/b"; `..` and links are left as they are.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The search, with its inputs spelled out.
struct SupervisorSearch {
  std::string base_name;
  // The override variable's value, when it is set and valid UTF-8.
  std::optional<std::string> override_path;
  // Full path of the running executable, when it could be determined.
  std::optional<std::filesystem::path> current_exe;
};
std::optional<std::filesystem::path> resolve_supervisor_binary(const SupervisorSearch& search);

// The search as this process sees it: names and override variable from `config`, the
// variable's value from the environment, the running executable.
SupervisorSearch supervisor_search(const Config& config);

// The supervisor to start: the override variable when it names something that exists, the
// executable's own folder, then `dist/{macos,linux,windows}-bins` four folders up.
std::optional<std::filesystem::path> resolve_supervisor_binary(const Config& config);

// The file the in-place updater replaces: the plain name in the executable's folder or in
// the resource folder, whichever exists first; else the plain name in the first of them.
Result<std::filesystem::path> supervisor_replace_target(const Config& config,
                                                        const std::optional<std::filesystem::path>& exe_dir,
                                                        const std::optional<std::filesystem::path>& resource_dir);
Result<std::filesystem::path> supervisor_replace_target(const App& app);

// Deletes the other-named copy beside `active`; logs each deletion or failure.
void reap_stale_supervisor_binaries(const Config& config, const std::filesystem::path& active);

// Logs whether the in-place updater would replace the file that is started.
void check_inplace_target(const std::optional<std::filesystem::path>& spawn,
                          const Result<std::filesystem::path>& replace);
void check_inplace_target(const App& app);

}  // namespace nestora
