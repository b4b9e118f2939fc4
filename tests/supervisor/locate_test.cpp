/*
 * Checks the choice of the supervisor file to start, the choice of the file an update replaces,
 * the deletion of leftover copies, and the log record that says whether the first two choices
 * agree. Starting accepts a plain name or one with the target triple, but replacing uses the plain
 * name alone, so the two paths can differ. Most tests build a small folder tree in a temporary
 * folder, call one function, and compare the returned path, the files left on disk or the captured
 * log lines.
 */
#include "supervisor/locate.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "platform/process.h"
#include "platform/target.h"
#include "support/child_process.h"
#include "support/fake_desktop.h"
#include "support/log_capture.h"

namespace nestora {
namespace {

namespace fs = std::filesystem;
using support::LogCapture;
using support::TempDir;

const Config kConfig;
// Both names are built from the platform helpers, so the layouts below use the names the search
// looks for on the build's own target.
const std::string kPlain = "zav-nestora" + platform::executable_suffix();
const std::string kTriple = "zav-nestora-" + platform::target_triple() + platform::executable_suffix();

// Parents are made first because an output stream does not create folders. The content is a dummy:
// the tests need the file to exist, not to run.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "binary";
}

// Paths ending in '/' are made as folders, the rest as files.
void make_layout(const fs::path& root, const std::vector<std::string>& entries) {
  for (const auto& e : entries) {
    // The empty test must come first, since back() on an empty string is undefined.
    if (!e.empty() && e.back() == '/') {
      fs::create_directories(root / e);
    } else {
      touch(root / e);
    }
  }
}

TEST(Locate, CandidateNamesArePlainThenTriple) {
  // The order matters: the search tries the names in this order within a folder, so plain wins
  // when both are there.
  EXPECT_EQ(supervisor_candidate_names(kConfig.supervisor_base_name), (std::vector<std::string>{kPlain, kTriple}));
  // Spelled out in full to pin the real triple; this line holds only on an x86-64 GNU/Linux build.
  EXPECT_EQ(kTriple, "zav-nestora-x86_64-unknown-linux-gnu");
}

TEST(Locate, PathEqualityIsComponentWiseAndLexical) {
  // Repeated slashes, "." and a trailing slash are ignored, so both sides reduce to the same
  // components.
  EXPECT_TRUE(same_path("/a/b/c", "/a//b/./c/"));
  EXPECT_FALSE(same_path("/a/b/../b/c", "/a/b/c"));  // `..` is not resolved
  EXPECT_FALSE(same_path("/a/B", "/a/b"));
  EXPECT_FALSE(same_path("a/b", "/a/b"));
  // A trailing slash does not count as a component here, whereas std::filesystem's parent_path
  // would return "/a/b". The root has no parent, while a bare name has an empty one, so callers
  // must tell nullopt from an empty path.
  EXPECT_EQ(lexical_parent("/a/b/"), fs::path("/a"));
  EXPECT_EQ(lexical_parent("/"), std::nullopt);
  EXPECT_EQ(lexical_parent("zav-nestora"), fs::path());
}

struct ResolveCase {
  const char* name;
  std::vector<std::string> layout;      // relative to the temporary root
  std::string exe;                      // relative to the root, or absolute
  std::optional<std::string> override;  // relative to the root, or absolute
  std::optional<std::string> expected;  // relative to the root
};

// The order is: the override if it exists, then the executable's folder, then dist four folders
// above that, with macos-bins, linux-bins and windows-bins in turn. For w/x/y/z/shell the folder
// is w/x/y/z, and the steps up are w/x/y, w/x, w and the root, so dist is found in the root but
// w/dist is not. The folder outranks the name: a triple name in linux-bins beats a plain name in
// windows-bins.
TEST(Locate, ResolveFollowsTheSearchOrder) {
  const std::string triple_in_windows = "dist/windows-bins/" + kTriple;
  const std::vector<ResolveCase> cases = {
      {"installed layout: plain wins over triple",
       {"app/" + kPlain, "app/" + kTriple},
       "app/shell",
       std::nullopt,
       "app/" + kPlain},
      {"only the triple name", {"app/" + kTriple}, "app/shell", std::nullopt, "app/" + kTriple},
      {"override to an existing file wins",
       {"app/" + kPlain, "elsewhere/custom"},
       "app/shell",
       "elsewhere/custom",
       "elsewhere/custom"},
      {"override to a missing file is ignored", {"app/" + kPlain}, "app/shell", "missing/zav", "app/" + kPlain},
      {"override to a folder counts as found", {"app/" + kPlain, "a-folder/"}, "app/shell", "a-folder", "a-folder"},
      {"nothing anywhere", {"w/x/y/z/"}, "w/x/y/z/shell", std::nullopt, std::nullopt},
      {"windows-bins after macos-bins and linux-bins were tried",
       {"dist/macos-bins/", "dist/linux-bins/", triple_in_windows, "w/x/y/z/"},
       "w/x/y/z/shell",
       std::nullopt,
       triple_in_windows},
      {"linux-bins comes before windows-bins, both names in each",
       {"dist/linux-bins/" + kTriple, "dist/windows-bins/" + kPlain},
       "w/x/y/z/shell",
       std::nullopt,
       "dist/linux-bins/" + kTriple},
      {"beside the executable comes before dist",
       {"w/x/y/z/" + kTriple, "dist/macos-bins/" + kPlain},
       "w/x/y/z/shell",
       std::nullopt,
       "w/x/y/z/" + kTriple},
      {"dist is looked for exactly four folders up",
       {"w/dist/macos-bins/" + kPlain},
       "w/x/y/z/shell",
       std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh root, so files from one layout cannot satisfy the next.
    TempDir tmp;
    make_layout(tmp.path(), c.layout);
    // Filled in by hand rather than through supervisor_search, so the case alone decides the
    // executable and the override.
    SupervisorSearch search;
    search.base_name = kConfig.supervisor_base_name;
    // Joining with an absolute path drops the left side, which is why a case may give either kind.
    search.current_exe = tmp.path() / c.exe;
    if (c.override) search.override_path = (tmp.path() / *c.override).string();
    auto got = resolve_supervisor_binary(search);
    if (c.expected) {
      ASSERT_TRUE(got.has_value());
      // The whole path is compared, so the right file name in the wrong folder fails too.
      EXPECT_EQ(*got, tmp.path() / *c.expected);
    } else {
      EXPECT_EQ(got, std::nullopt);
    }
  }
}

TEST(Locate, ResolveWithoutEnoughAncestorsOrExecutable) {
  SupervisorSearch search;
  search.base_name = kConfig.supervisor_base_name;
  search.current_exe = "/nestora-no-such-folder/bin/shell";  // folder with only two ancestors
  // Above /nestora-no-such-folder/bin there are just two folders, so the four steps up run out;
  // that must end as not found, not as a search from the root.
  EXPECT_EQ(resolve_supervisor_binary(search), std::nullopt);
  // With neither an executable path nor an override there is no place left to search.
  search.current_exe = std::nullopt;
  EXPECT_EQ(resolve_supervisor_binary(search), std::nullopt);
  // A relative override is taken as it stands, relative to the current folder.
  TempDir tmp;
  touch(tmp.path() / "sup");
  // The current folder belongs to the whole process. It is put back before the check and before
  // the temporary folder is removed, so later tests do not run in a deleted folder.
  auto cwd = fs::current_path();
  fs::current_path(tmp.path());
  search.override_path = "sup";
  auto got = resolve_supervisor_binary(search);
  fs::current_path(cwd);
  EXPECT_EQ(got, fs::path("sup"));
}

TEST(Locate, ReplaceTargetUsesOnlyThePlainName) {
  TempDir tmp;
  const fs::path exe = tmp.path() / "exe", res = tmp.path() / "res";
  fs::create_directories(exe);
  fs::create_directories(res);
  // Only the triple name is present, to show that it does not count as a file to replace.
  touch(exe / kTriple);

  // Neither folder has the plain name: the executable's folder is the answer.
  EXPECT_EQ(supervisor_replace_target(kConfig, exe, res).value(), exe / kPlain);
  // Without an executable folder the resource folder is the answer, even though the plain file is
  // not there yet.
  EXPECT_EQ(supervisor_replace_target(kConfig, std::nullopt, res).value(), res / kPlain);
  // From here the plain file appears first in the resource folder, which then wins, and next
  // beside the executable, which takes over again. An existing plain file decides, and the
  // executable's folder comes first when both have one.
  touch(res / kPlain);
  EXPECT_EQ(supervisor_replace_target(kConfig, exe, res).value(), res / kPlain);
  touch(exe / kPlain);
  EXPECT_EQ(supervisor_replace_target(kConfig, exe, res).value(), exe / kPlain);

  // With no folder at all there is nothing to build a path from, so this is an error rather than
  // an empty path.
  auto none = supervisor_replace_target(kConfig, std::nullopt, std::nullopt);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error_text(), "could not resolve supervisor binary directory");
}

TEST(Locate, ReplaceTargetFromTheApp) {
  TempDir tmp;
  auto desktop = std::make_shared<support::FakeDesktop>();
  desktop->set_resource_dir(tmp.path());
  touch(tmp.path() / kPlain);
  App app(Config{}, Paths{}, desktop, std::string(64, 'a'));
  // The test program's own folder may or may not hold a supervisor; either answer names the
  // plain file, and the resource folder is used when the executable's folder has none.
  auto got = supervisor_replace_target(app);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->filename(), kPlain);
  auto exe_dir = platform::current_exe()->parent_path();
  // The expected value repeats the rule for the executable's folder, because the test cannot
  // control what lies beside its own program.
  EXPECT_EQ(*got, fs::exists(exe_dir / kPlain) ? exe_dir / kPlain : tmp.path() / kPlain);
}

// A build that names its supervisor differently starts, replaces and reaps files of that
// name, and leaves files of the product's name alone.
TEST(Locate, AnotherBaseNameIsUsedByResolveReplaceAndReap) {
  Config config;
  config.supervisor_base_name = "other-supervisor";
  // Nothing is expected to set this variable, so the environment of the test run cannot supply an
  // override.
  config.supervisor_env_override = "NESTORA_TEST_UNSET_SUPERVISOR_OVERRIDE";
  const std::string plain = "other-supervisor" + platform::executable_suffix();
  const std::string triple = "other-supervisor-" + platform::target_triple() + platform::executable_suffix();
  TempDir tmp;
  const fs::path app_dir = tmp.path() / "app";
  // The new name exists only in its triple form, while the product's plain file sits beside it. A
  // search that still used the product's name would pick that one.
  make_layout(tmp.path(), {"app/" + kPlain, "app/" + kTriple, "app/" + triple});

  auto search = supervisor_search(config);
  EXPECT_EQ(search.base_name, "other-supervisor");
  EXPECT_EQ(search.override_path, std::nullopt);
  search.current_exe = app_dir / "shell";
  auto spawn = resolve_supervisor_binary(search);
  ASSERT_TRUE(spawn.has_value());
  EXPECT_EQ(*spawn, app_dir / triple);

  // The answer is the plain name although that file does not exist yet, so here the file started
  // and the file replaced differ.
  EXPECT_EQ(supervisor_replace_target(config, app_dir, std::nullopt).value(), app_dir / plain);

  // Plays the part of an update that has written the plain file; the triple copy that was started
  // before is now the stale one.
  touch(app_dir / plain);
  reap_stale_supervisor_binaries(config, app_dir / plain);
  EXPECT_TRUE(fs::exists(app_dir / plain));
  EXPECT_FALSE(fs::exists(app_dir / triple));
  EXPECT_TRUE(fs::exists(app_dir / kPlain));
  EXPECT_TRUE(fs::exists(app_dir / kTriple));
}

// The names are looked for in the active file's own folder, and the one that is not active is
// deleted, with one record for each deletion.
TEST(Reap, DeletesTheOtherNamedCopyWithAWarning) {
  LogCapture log;
  TempDir tmp;
  touch(tmp.path() / kPlain);
  touch(tmp.path() / kTriple);
  reap_stale_supervisor_binaries(kConfig, tmp.path() / kPlain);
  EXPECT_TRUE(fs::exists(tmp.path() / kPlain));
  EXPECT_FALSE(fs::exists(tmp.path() / kTriple));
  auto lines = log.matching("stale supervisor binary");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" WARN nestora_desktop: reaped stale supervisor binary from previous install stale=" +
                          (tmp.path() / kTriple).string()),
            std::string::npos)
      << lines[0];
}

TEST(Reap, LeavesTheActiveFileAlone) {
  LogCapture log;
  TempDir tmp;
  // Only the triple name: nothing to delete.
  touch(tmp.path() / kTriple);
  reap_stale_supervisor_binaries(kConfig, tmp.path() / kTriple);
  EXPECT_TRUE(fs::exists(tmp.path() / kTriple));

  // The active path written with "." still names the plain file: it stays.
  TempDir other;
  touch(other.path() / kPlain);
  // The extra "." makes the two paths differ as text. Compared as plain strings, the active file
  // would look like another copy and be deleted.
  reap_stale_supervisor_binaries(kConfig, other.path() / "." / kPlain);
  EXPECT_TRUE(fs::exists(other.path() / kPlain));

  // A plain-named link to the triple-named file: deleting the target would leave the link
  // dangling and nothing to start.
  TempDir linked;
  touch(linked.path() / kTriple);
  // The triple file differs in name from the active path but is what the link leads to, so
  // comparing names alone is not enough to spare it.
  fs::create_symlink(linked.path() / kTriple, linked.path() / kPlain);
  reap_stale_supervisor_binaries(kConfig, linked.path() / kPlain);
  EXPECT_TRUE(fs::exists(linked.path() / kTriple));

  // Matches the records for a deletion and for a failed one. The "stale-named" wording does not
  // contain this text, so the kept link target is not caught here.
  EXPECT_TRUE(log.matching("stale supervisor binary").empty());
  // Only the kept link target is worth a word.
  auto kept = log.matching("keeping stale-named supervisor binary");
  // The log covers all three calls above, so the first two must not have written such a record.
  ASSERT_EQ(kept.size(), 1u) << log.text();
  EXPECT_TRUE(
      kept[0].ends_with(" INFO nestora_desktop: keeping stale-named supervisor binary: it is the active "
                        "executable's target path=" +
                        (linked.path() / kTriple).string()))
      << kept[0];
}

TEST(Reap, OverrideFolderIsReapedAndFailuresAreLoggedAndSkipped) {
  LogCapture log;
  TempDir tmp;
  // Active under another name (from the override): both candidates are stale. The plain
  // one is a folder and cannot be deleted as a file; the triple one still goes.
  touch(tmp.path() / "custom-supervisor");
  // The inner folder matters: std::filesystem::remove deletes an empty folder, so without it the
  // plain entry could go and no failure would be seen.
  fs::create_directories(tmp.path() / kPlain / "inner");
  touch(tmp.path() / kTriple);
  reap_stale_supervisor_binaries(kConfig, tmp.path() / "custom-supervisor");

  EXPECT_TRUE(fs::exists(tmp.path() / kPlain));
  EXPECT_FALSE(fs::exists(tmp.path() / kTriple));
  auto lines = log.matching("stale supervisor binary");
  // The records follow the candidate order, plain and then triple, so the second shows that the
  // loop went on after the failure.
  ASSERT_EQ(lines.size(), 2u);
  // The check stops at "error=" because the text after it comes from the system.
  EXPECT_NE(lines[0].find(" WARN nestora_desktop: could not delete stale supervisor binary — left in place stale=" +
                          (tmp.path() / kPlain).string() + " error="),
            std::string::npos)
      << lines[0];
  EXPECT_NE(
      lines[1].find("reaped stale supervisor binary from previous install stale=" + (tmp.path() / kTriple).string()),
      std::string::npos)
      << lines[1];
}

TEST(InplaceCheck, RecordsForEachOutcome) {
  TempDir tmp;
  const fs::path plain = tmp.path() / "app" / kPlain;
  const fs::path triple = tmp.path() / "app" / kTriple;
  touch(plain);
  touch(triple);
  // Names the same file as plain, but same_path does not resolve "..", so this pair can be
  // verified only by asking the file system whether both are one file.
  const fs::path dotted = tmp.path() / "app" / ".." / "app" / kPlain;
  const std::string verified =
      " INFO nestora_desktop: in-place update target verified — spawn and replace point to the same binary path=";
  const std::string differ =
      " WARN nestora_desktop: in-place updater would NOT take effect — spawn and replace target differ spawn=";

  struct Case {
    const char* name;
    std::optional<fs::path> spawn;
    Result<fs::path> replace;
    // Each expected text ends with its last path, and the verified record carries the started path
    // as it was passed, dots included.
    std::string expected;  // empty: no record at all
  };
  // A replace target that does not exist cannot be the same file as the one started, so it gives
  // the warning. When either side is unknown, through no spawn path or an error, there is nothing
  // to compare and nothing is logged.
  const std::vector<Case> cases = {
      {"same path", plain, plain, verified + plain.string()},
      {"same file through ..", dotted, plain, verified + dotted.string()},
      {"only the triple name is started", triple, tmp.path() / "app" / "missing" / kPlain,
       differ + triple.string() + " replace=" + (tmp.path() / "app" / "missing" / kPlain).string()},
      {"replace target missing, spawn exists", plain, tmp.path() / "nowhere" / kPlain,
       differ + plain.string() + " replace=" + (tmp.path() / "nowhere" / kPlain).string()},
      {"no spawn path", std::nullopt, plain, ""},
      {"replace target error", plain, Error{"could not resolve supervisor binary directory"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for each case, so the line count below covers this call alone.
    LogCapture log;
    check_inplace_target(c.spawn, c.replace);
    auto lines = log.lines();
    if (c.expected.empty()) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.expected), std::string::npos) << lines[0];
    // Stricter than the search above: it also rejects anything written after the final path.
    EXPECT_TRUE(lines[0].ends_with(c.expected)) << lines[0];
  }
}

}  // namespace
}  // namespace nestora
