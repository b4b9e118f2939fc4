#include "update/installer_self_updater.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#endif

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures.h"
#include "platform/install.h"
#include "support/child_process.h"
#include "support/loopback_server.h"
#include "update/semver.h"

namespace nestora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::read_file;
using update_test::write_file;

// ---- versions ----

TEST(SemVer, OffersOnlyANewerReleaseThanOurs) {
  // The three states keep "not newer" apart from "not readable": false expects a successful check
  // that holds no offer, while an empty optional expects an error, so a malformed version is never
  // taken for being up to date.
  struct Case {
    std::string theirs;
    std::optional<bool> offered;  // nothing: a check error
  };
  // Our own version is 0.0.72 throughout. 0.0.100 would sort below it as text ('1' before '7'), so
  // its case fails unless the parts are compared as numbers. 0.0.72-rc.1 comes before 0.0.72, and
  // build metadata does not make 0.0.72+build.5 newer. 0.0.073 and the pre-release 01 break the
  // ban on leading zeros, and the twenty nines do not fit in 64 bits.
  const std::vector<Case> cases = {
      {"0.0.73", true},
      {"0.0.100", true},
      {"0.1.0-rc.1", true},
      {"1.0.0", true},
      {"0.0.72", false},
      {"0.0.71", false},
      {"0.0.72-rc.1", false},
      {"0.0.72+build.5", false},
      {"garbage", std::nullopt},
      {"0.0", std::nullopt},
      {"v0.0.73", std::nullopt},
      {"0.0.073", std::nullopt},
      {"0.0.73-", std::nullopt},
      {"0.0.73-rc..1", std::nullopt},
      {"0.0.73-01", std::nullopt},
      {"99999999999999999999.0.0", std::nullopt},
  };
  for (const auto& c : cases) {
    // The platform entry is well formed in each case, so the version is the one thing that can
    // make the reading fail.
    const auto manifest = nlohmann::json{
        {"version", c.theirs}, {"platforms", {{"linux-x86_64", {{"url", "http://h/i"}, {"signature", "c2ln"}}}}}};
    auto got = read_release_offer(manifest.dump(), "linux-x86_64", "0.0.72");
    if (!c.offered) {
      EXPECT_FALSE(got.ok()) << c.theirs;
      if (!got.ok()) {
        // The message has to open with the field's name and quote the refused text, which rules
        // out a pass through some unrelated error.
        EXPECT_TRUE(got.error_text().starts_with("version: `" + c.theirs + "`")) << got.error_text();
      }
      continue;
    }
    // Two layers are unwrapped here: the outer result says whether the manifest could be read, the
    // optional inside it whether there is something to offer. The ASSERT stops the test before a
    // failed result is dereferenced.
    ASSERT_TRUE(got.ok()) << c.theirs << ": " << got.error_text();
    EXPECT_EQ(got->has_value(), *c.offered) << c.theirs;
    if (got->has_value()) {
      EXPECT_EQ((*got)->version, c.theirs);
      EXPECT_EQ((*got)->url, "http://h/i");
      EXPECT_EQ((*got)->signature, "c2ln");
    }
  }
}

TEST(SemVer, PreReleasesOrderAsTheSemanticVersioningRulesSay) {
  // Neighbours are picked so that each step needs a rule: alpha.1 follows alpha because it has
  // more fields, alpha.beta follows alpha.1 because numeric fields rank below words, beta.11
  // follows beta.2 because the fields are compared as numbers, and the plain 1.0.0 follows its own
  // release candidates. 10.0.0 after 2.0.0 does the same check for the major number.
  const std::vector<std::string> ascending = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                                              "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                                              "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                                              "1.1.0",       "2.0.0",         "10.0.0"};
  // The whole square is walked, 12 by 12 or 144 pairs, so each pair is compared in both directions
  // and each version with itself. A comparison that is right one way round but not the other fails
  // here.
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      auto a = parse_semver(ascending[i]);
      auto b = parse_semver(ascending[j]);
      ASSERT_TRUE(a.ok() && b.ok()) << ascending[i] << " " << ascending[j];
      // The exact values -1, 0 and 1 are required, not merely the right sign.
      const int want = i < j ? -1 : (i == j ? 0 : 1);
      EXPECT_EQ(compare_semver(*a, *b), want) << ascending[i] << " vs " << ascending[j];
    }
  }
  // Build metadata takes no part in the order, so two versions that differ in nothing else compare
  // as equal.
  EXPECT_EQ(compare_semver(*parse_semver("1.0.0+a"), *parse_semver("1.0.0+b")), 0);
}

// ---- the manifest ----

TEST(ReleaseOffer, ReadsAsStrictlyAsTheInPlaceReader) {
  // A complete platform entry, spliced into the documents below so that a case goes wrong in the
  // one place it is about.
  const std::string entry = R"({"url":"http://h/i","signature":"c2ln"})";
  struct Case {
    std::string body;
    std::string error;  // "" when an offer is expected
  };
  // Each spliced body is closed by the "}}" after `entry`: one brace for `platforms`, one for the
  // document. In the last two cases the document is already complete when more text follows, so
  // they pass only if the parser insists on reaching the end of the input. The duplicate-field
  // cases need a reader that notices repeats, since many JSON parsers quietly keep one of the two
  // values.
  const std::vector<Case> cases = {
      {R"({"version":"0.0.73","platforms":{"linux-x86_64":)" + entry + "}}", ""},
      // Members of the in-place path and unknown ones are ignored.
      {R"({"version":"0.0.73","notes":"x","pub_date":"2026-01-01","desktop_changed":true,
           "supervisor":{"platforms":{}},"platforms":{"linux-x86_64":{"url":"http://h/i","signature":"c2ln","size":3}}})",
       ""},
      {R"({"version":"0.0.73","platforms":{"windows-x86_64":)" + entry + "}}",
       "no installer for platform linux-x86_64"},
      {R"({"version":"0.0.73","platforms":{}})", "no installer for platform linux-x86_64"},
      {R"({"version":"0.0.73"})", "missing field `platforms`"},
      {R"({"platforms":{"linux-x86_64":)" + entry + "}}", "missing field `version`"},
      {R"({"version":73,"platforms":{"linux-x86_64":)" + entry + "}}", "invalid type"},
      {R"({"version":"0.0.73","platforms":[]})", "invalid type"},
      {R"({"version":"0.0.73","platforms":{"linux-x86_64":"http://h/i"}})", "invalid type"},
      {R"({"version":"0.0.73","platforms":{"linux-x86_64":{"url":1,"signature":"c2ln"}}})", "invalid type"},
      {R"({"version":"0.0.73","platforms":{"linux-x86_64":{"url":"http://h/i"}}})", "missing field `signature`"},
      // A broken entry for another platform spoils the document, as in the in-place reader.
      {R"({"version":"0.0.73","platforms":{"linux-x86_64":)" + entry + R"(,"macos":{"url":null}}})", "invalid type"},
      {R"({"version":"0.0.73","version":"0.0.74","platforms":{"linux-x86_64":)" + entry + "}}",
       "duplicate field `version`"},
      {R"({"version":"0.0.73","platforms":{"linux-x86_64":{"url":"a","url":"b","signature":"c2ln"}}})",
       "duplicate field `url`"},
      {R"({"version":"0.0.73","platforms":{"linux-x86_64":)" + entry + "}} x", "parse"},
      {R"({"version":"0.0.73","platforms":{"linux-x86_64":)" + entry + "}}{}", "parse"},
  };
  // Our version is 0.0.72 again and the good documents offer 0.0.73, so a document that reads well
  // must also yield an offer, not just a success without one.
  for (const auto& c : cases) {
    auto got = read_release_offer(c.body, "linux-x86_64", "0.0.72");
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.body << ": " << got.error_text();
      ASSERT_TRUE(got->has_value()) << c.body;
      EXPECT_EQ((*got)->url, "http://h/i");
    } else {
      ASSERT_FALSE(got.ok()) << c.body;
      // The expected text is matched as a fragment: "invalid type" serves five cases whose full
      // messages may differ, so what is fixed is the reason and not the whole sentence.
      EXPECT_NE(got.error_text().find(c.error), std::string::npos) << c.body << " -> " << got.error_text();
    }
  }
}

// ---- what is kept beside an installation ----

// Only folders the install step made, and marked, are cleared: a Windows installation never
// has one, and a user's own "<folder>.previous" beside it is not ours.
TEST(PreviousRelease, OnlyAFolderTheUpdaterMarkedIsRemoved) {
  support::TempDir dir;
  const fs::path root = dir.path() / "Nestora";
  fs::create_directories(root);
  // Both paths are derived from the installation's own path, so a folder of that name can just as
  // well belong to the user. At this point neither of the two carries the marker.
  const fs::path previous = platform::previous_installation(root);
  const fs::path staging = platform::staging_installation(root);
  fs::create_directories(previous);
  write_file(previous / "my-notes.txt", "mine");
  fs::create_directories(staging / "bin");
  write_file(staging / "bin" / "x", "half an install");

  // Unmarked folders are no error: the call succeeds, reports an empty list and leaves both trees
  // with their contents.
  auto removed = platform::remove_previous_installation(root);
  ASSERT_TRUE(removed.ok()) << removed.error_text();
  EXPECT_TRUE(removed->empty());
  EXPECT_EQ(read_file(previous / "my-notes.txt"), "mine");
  EXPECT_TRUE(fs::exists(staging / "bin" / "x"));

  // Marked by the updater: both go.
  write_file(previous / std::string(platform::kLeftoverMarker), "");
  // The marker files are empty; it is their presence under this name that counts.
  write_file(staging / std::string(platform::kLeftoverMarker), "");
  removed = platform::remove_previous_installation(root);
  ASSERT_TRUE(removed.ok()) << removed.error_text();
  // Vectors compare element by element, so the order is fixed too: the previous release first,
  // then the staging folder.
  EXPECT_EQ(*removed, (std::vector<fs::path>{previous, staging}));
  EXPECT_FALSE(fs::exists(previous));
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_TRUE(fs::exists(root));
}

// ---- a release host, a signing key, an installation ----
//
// Linux only: the release archive is a .tar.gz made with libarchive, the keys and signatures
// come from the minisign command, and the restart runs a POSIX helper program.
#ifndef _WIN32

struct Member {
  // Written to the archive exactly as given, including a leading "./" or "..", so a test can
  // produce names that a well-behaved archiver would not.
  std::string name;
  mode_t type = AE_IFREG;
  std::string content;  // file bytes, or the target of a link
  int mode = 0644;
  // When set, `content` names the link's target, and make_archive ignores `type` and `mode` and
  // writes no data for the entry.
  bool hardlink = false;
};

// A .tar.gz written by libarchive, so names that tar tools refuse to write can be tested.
void make_archive(const fs::path& file, const std::vector<Member>& members) {
  // The ASSERT macros need a function that returns void, and a failure ends this helper alone: the
  // calling test carries on with whatever file is there.
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  // Filter and format have to be chosen before the archive is opened. The restricted pax format
  // writes plain ustar headers and adds pax extensions only for entries that need them.
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, file.c_str()), ARCHIVE_OK);
  for (const auto& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    if (m.hardlink) {
      archive_entry_set_hardlink(e, m.content.c_str());
    } else {
      archive_entry_set_filetype(e, m.type);
      archive_entry_set_perm(e, m.mode);
      if (m.type == AE_IFLNK) archive_entry_set_symlink(e, m.content.c_str());
      // A tar header carries the length of the data that follows, so the size must be known before
      // the header is written. Without it libarchive would take the entry as empty and drop the
      // bytes.
      if (m.type == AE_IFREG) archive_entry_set_size(e, static_cast<la_int64_t>(m.content.size()));
    }
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK) << m.name;
    // Non-empty regular files are the only entries with a body; folders, links, pipes and devices
    // are complete with their header.
    if (m.type == AE_IFREG && !m.hardlink && !m.content.empty()) {
      archive_write_data(a, m.content.data(), m.content.size());
    }
    archive_entry_free(e);
  }
  // Closing writes the end-of-archive blocks and flushes the gzip stream, so the file is not
  // readable as a whole release before this.
  archive_write_close(a);
  archive_write_free(a);
}

// A release that passes the install checks: the marker file, both programs with their execute bit,
// and a link that stays inside `bin`. The programs are shell scripts because the install step
// starts the shell with --version; a script that echoes a line and ends with 0 satisfies that on
// machines of any kind with /bin/sh. The version is written into the contents, so a test can tell
// which release it is reading.
std::vector<Member> good_release(const std::string& version) {
  return {
      {"./", AE_IFDIR, "", 0755},
      {"./.nestora-install", AE_IFREG, "release " + version + "\n"},
      {"./bin/", AE_IFDIR, "", 0755},
      {"./bin/nestora-desktop", AE_IFREG, "#!/bin/sh\necho shell " + version + "\n", 0755},
      {"./bin/zav-nestora", AE_IFREG, "#!/bin/sh\necho supervisor " + version + "\n", 0755},
      {"./bin/supervisor", AE_IFLNK, "zav-nestora"},
      {"./share/nestora-desktop/", AE_IFDIR, "", 0755},
      {"./share/nestora-desktop/index.html", AE_IFREG, "<p>" + version + "</p>"},
  };
}

// The first bytes of an ELF program built for `machine` (e_machine), 64-bit little-endian.
std::string elf_header(unsigned machine) {
  // 64 bytes is the size of the header of a 64-bit ELF file. No code or segments follow, so it can
  // be recognised by its header but not run.
  std::string h(64, '\0');
  // The literal is split because a hex escape takes in as many hex digits as follow: in one piece,
  // the E of ELF would be read as part of the escape.
  h.replace(0, 4,
            "\x7f"
            "ELF");
  h[4] = 2;  // 64-bit
  h[5] = 1;  // little-endian
  h[6] = 1;
  h[16] = 2;  // an executable
  // The machine number takes two bytes, low byte first. For AArch64, 183 is 0xb7, so byte 18
  // becomes 0xb7 and byte 19 becomes 0.
  h[18] = static_cast<char>(machine & 0xff);
  h[19] = static_cast<char>(machine >> 8);
  return h;
}
// The cases that use this value expect the program to be refused as foreign, so they presume a
// test machine that is not AArch64 itself.
constexpr unsigned kAArch64 = 183;

// An installation as the install rules lay it out, at <temp>/app (or <base>/app).
class Installation {
 public:
  // With a base given, the installation lies there while dir_ is still created, so dir() is then
  // not the folder around root(). Tests that pass a base have to keep their archive somewhere of
  // their own choosing.
  explicit Installation(std::optional<fs::path> base = std::nullopt) : root_(base.value_or(dir_.path()) / "app") {
    fs::create_directories(root_ / "bin");
    write_file(root_ / ".nestora-install", "release 0.0.72\n");
    write_file(root_ / "bin/nestora-desktop", "old shell");
    write_file(root_ / "bin/zav-nestora", "old supervisor");
    fs::permissions(root_ / "bin/nestora-desktop", fs::perms(0755));
    fs::permissions(root_ / "bin/zav-nestora", fs::perms(0755));
  }
  const fs::path& root() const { return root_; }
  const fs::path& dir() const { return dir_.path(); }
  // True while both programs still hold the text written by the constructor and neither sibling
  // folder exists. A failed install that leaves its staging folder behind therefore counts as
  // having touched the installation, even if the programs are intact.
  bool untouched() const {
    return read_file(root_ / "bin/nestora-desktop") == "old shell" &&
           read_file(root_ / "bin/zav-nestora") == "old supervisor" &&
           !fs::exists(platform::staging_installation(root_)) && !fs::exists(platform::previous_installation(root_));
  }
  // Every name in the folder around the installation.
  std::vector<std::string> around() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root_.parent_path())) out.push_back(e.path().filename().string());
    // The order of a directory iteration is unspecified; sorting lets tests compare with a fixed
    // list.
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  // Must stay declared before root_: members are initialised in declaration order, and the
  // constructor computes root_ from dir_.path().
  support::TempDir dir_;
  fs::path root_;
};

// The layout comes from a default Config, so the file names in good_release and in Installation
// have to agree with its defaults. If those change, the install checks look for other files than
// the ones the tests write.
platform::InstallLayout layout() { return install_layout(Config{}); }

TEST(LinuxInstall, AGoodReleaseIsSwappedInAndThePreviousOneKept) {
  Installation inst;
  // The archive lies in the same folder as the installation, which is why it turns up in the
  // listings from around() below.
  const fs::path archive = inst.dir() / "release.tar.gz";
  make_archive(archive, good_release("0.0.73"));

  auto r = platform::install_release(inst.root(), archive, layout());
  ASSERT_TRUE(r.ok()) << r.error_text();
  EXPECT_EQ(read_file(inst.root() / "bin/nestora-desktop"), "#!/bin/sh\necho shell 0.0.73\n");
  // Read through the link `supervisor`, so this shows that the link came along and leads to the
  // new zav-nestora at its final place.
  EXPECT_EQ(read_file(inst.root() / "bin/supervisor"), "#!/bin/sh\necho supervisor 0.0.73\n");
  EXPECT_EQ(read_file(inst.root() / "share/nestora-desktop/index.html"), "<p>0.0.73</p>");
  // access() returns 0 when the permission is there, so the execute bit in the archive has to
  // survive the unpacking.
  EXPECT_EQ(::access((inst.root() / "bin/zav-nestora").c_str(), X_OK), 0);
  const fs::path previous = platform::previous_installation(inst.root());
  EXPECT_EQ(read_file(previous / "bin/nestora-desktop"), "old shell");
  // The full listing also proves that no staging folder remains after a successful swap.
  EXPECT_EQ(inst.around(), (std::vector<std::string>{"app", "app.previous", "release.tar.gz"}));
  // The updater's mark is on the folder it put aside, not on the installation.
  EXPECT_TRUE(fs::exists(previous / std::string(platform::kLeftoverMarker)));
  EXPECT_FALSE(fs::exists(inst.root() / std::string(platform::kLeftoverMarker)));

  // The next start drops the previous release.
  auto removed = platform::remove_previous_installation(inst.root());
  ASSERT_TRUE(removed.ok()) << removed.error_text();
  // A single path is reported, since the swap used up the staging folder and there is nothing else
  // to clear.
  EXPECT_EQ(*removed, std::vector<fs::path>{previous});
  EXPECT_EQ(inst.around(), (std::vector<std::string>{"app", "release.tar.gz"}));
}

TEST(LinuxInstall, AnUnsafeOrIncompleteReleaseLeavesTheInstallationUntouched) {
  struct Case {
    // A case is the good release without the member named in `drop`, followed by `extra`. To
    // replace a member, a case names it in `drop` and supplies its own version in `extra`.
    std::string what;
    std::vector<Member> extra;
    std::string drop;  // a member of the good release left out
    std::string error;
  };
  // Messages with "unpack:" refuse a member by its name or kind; those with "check:" come from
  // looking at the unpacked tree. For the link `bin/out`, the first ".." of "../../x" reaches the
  // release folder and the second leaves it. With `bin/up` pointing to "..", the target "up/.."
  // reads as `bin` itself, yet on disk `up` is the release folder and its parent lies outside. The
  // "MZ" literal ends at its zero byte, so that program is three bytes long.
  const std::vector<Case> cases = {
      {"parent folder", {{"../x", AE_IFREG, "escaped"}}, "", "unpack: `../x`: `..` leaves the folder"},
      {"parent inside", {{"./bin/../../x", AE_IFREG, "escaped"}}, "", "leaves the folder"},
      {"absolute path", {{"/tmp/nestora-absolute-member", AE_IFREG, "escaped"}}, "", "absolute path"},
      {"link out by ..", {{"./bin/out", AE_IFLNK, "../../x"}}, "", "link out of the folder"},
      {"link to an absolute path", {{"./bin/out", AE_IFLNK, "/etc/passwd"}}, "", "link out of the folder"},
      {"hard link out", {{"./bin/hard", AE_IFREG, "../x", 0644, true}}, "", "leaves the folder"},
      {"fifo", {{"./bin/pipe", AE_IFIFO, ""}}, "", "only files, folders and links"},
      {"character device", {{"./bin/tty", AE_IFCHR, ""}}, "", "only files, folders and links"},
      {"missing supervisor", {}, "./bin/zav-nestora", "check: `bin/zav-nestora` missing"},
      {"missing marker", {}, "./.nestora-install", "check: `.nestora-install` missing"},
      {"shell not executable",
       {{"./bin/nestora-desktop", AE_IFREG, "x", 0644}},
       "./bin/nestora-desktop",
       "check: `bin/nestora-desktop` is not an executable file"},
      // Each link stays inside by name; followed on disk, the second one leaves.
      {"link out through a link",
       {{"./bin/up", AE_IFLNK, ".."}, {"./bin/esc", AE_IFLNK, "up/.."}},
       "",
       "check: `bin/esc`: link out of the folder"},
      {"shell built for another machine",
       {{"./bin/nestora-desktop", AE_IFREG, elf_header(kAArch64), 0755}},
       "./bin/nestora-desktop",
       "check: `bin/nestora-desktop`: built for AArch64, this machine runs "},
      {"supervisor built for another machine",
       {{"./bin/zav-nestora", AE_IFREG, elf_header(kAArch64), 0755}},
       "./bin/zav-nestora",
       "check: `bin/zav-nestora`: built for AArch64"},
      {"supervisor not a program",
       {{"./bin/zav-nestora", AE_IFREG, "MZ\x90\0", 0755}},
       "./bin/zav-nestora",
       "check: `bin/zav-nestora`: not a program"},
      {"interpreter not on this machine",
       {{"./bin/nestora-desktop", AE_IFREG, "#!/nonexistent/sh\n", 0755}},
       "./bin/nestora-desktop",
       "check: `bin/nestora-desktop`: its interpreter `/nonexistent/sh` is not on this machine"},
      {"shell that does not start",
       {{"./bin/nestora-desktop", AE_IFREG, "#!/bin/sh\nexit 3\n", 0755}},
       "./bin/nestora-desktop",
       "check: `bin/nestora-desktop` --version: ended with exit code 3"},
      {"the updater's own mark", {{"./.nestora-update-leftover", AE_IFREG, ""}}, "", "keeps for itself"},
  };
  for (const auto& c : cases) {
    // A new installation per case, so that what one bad release might leave behind cannot affect
    // the next.
    Installation inst;
    std::vector<Member> members;
    for (const auto& m : good_release("0.0.73")) {
      // The names are compared as whole strings, so `drop` must include the leading "./"; a name
      // without it would leave out nothing.
      if (m.name != c.drop) members.push_back(m);
    }
    // The extra members come after the release's own, so a refusal can strike when good files have
    // already been unpacked, and those must be cleared away as well.
    members.insert(members.end(), c.extra.begin(), c.extra.end());
    const fs::path archive = inst.dir() / "release.tar.gz";
    make_archive(archive, members);

    auto r = platform::install_release(inst.root(), archive, layout());
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_NE(r.error_text().find(c.error), std::string::npos) << c.what << ": " << r.error_text();
    EXPECT_TRUE(inst.untouched()) << c.what;
    // A member such as "../x" that got out of the staging folder would show up here as "x" beside
    // the installation.
    EXPECT_EQ(inst.around(), (std::vector<std::string>{"app", "release.tar.gz"})) << c.what;
    // An absolute name would land outside the temporary folder, where the listing above cannot see
    // it, so it is looked for separately.
    EXPECT_FALSE(fs::exists("/tmp/nestora-absolute-member")) << c.what;
  }
}

// A release that expands beyond the room left: every write is checked, so the installation
// stays as it was rather than taking files full of zeros.
TEST(LinuxInstall, AFullDiskFailsTheInstallAndKeepsTheInstallation) {
  support::TempDir dir;
  // The installation and the staging folder beside it share this 1 MiB file system. The archive is
  // kept in `dir`, outside it, so it takes none of the room.
  update_test::TestMount disk(dir.path() / "disk", 0, "size=1m,mode=0755");
  // Where such a file system cannot be mounted the test is skipped, not failed.
  if (!disk.mounted()) GTEST_SKIP() << "no small file system for this test: " << disk.error();
  Installation inst(disk.path());
  auto members = good_release("0.0.73");
  // 4 MiB of one byte: a few kilobytes in the archive.
  members.push_back({"./share/nestora-desktop/big.bin", AE_IFREG, std::string(4 << 20, 'z')});
  const fs::path archive = dir.path() / "release.tar.gz";
  make_archive(archive, members);
  // Secures the premise of the test: the archive itself is small, under 100,000 bytes, so it is
  // the 4,194,304 bytes it expands to that exceed the 1 MiB disk.
  ASSERT_LT(fs::file_size(archive), 100'000u);

  auto r = platform::install_release(inst.root(), archive, layout());
  ASSERT_FALSE(r.ok());
  // The small members ahead of big.bin fit, so it must be the one named. The message gives the
  // name without the leading "./" that the archive has.
  EXPECT_TRUE(r.error_text().starts_with("unpack: `share/nestora-desktop/big.bin`: ")) << r.error_text();
  EXPECT_NE(r.error_text().find("No space left on device"), std::string::npos) << r.error_text();
  EXPECT_TRUE(inst.untouched());
  // The partly filled staging folder is gone again. The archive is not listed because it lies on
  // the other file system.
  EXPECT_EQ(inst.around(), std::vector<std::string>{"app"});
}

// Folders of the names the install step uses, which it did not make, are left alone and
// stop the install.
TEST(LinuxInstall, AFolderInTheWayThatTheUpdaterDidNotMakeStaysAndStopsTheInstall) {
  for (const std::string suffix : {".previous", ".staging"}) {
    Installation inst;
    // The suffix is appended to the path as text, giving `app.previous` beside `app`; joining it
    // with `/` would make a folder inside the installation.
    const fs::path mine = inst.root().string() + suffix;
    fs::create_directories(mine);
    write_file(mine / "my-notes.txt", "mine");
    const fs::path archive = inst.dir() / "release.tar.gz";
    make_archive(archive, good_release("0.0.73"));

    auto r = platform::install_release(inst.root(), archive, layout());
    ASSERT_FALSE(r.ok()) << suffix;
    // The whole message is compared, because it has to tell the user which folder to move out of
    // the way.
    EXPECT_EQ(r.error_text(),
              "staging: " + mine.string() + " is in the way and was not made by this program; move it away");
    EXPECT_EQ(read_file(mine / "my-notes.txt"), "mine");
    // untouched() cannot serve here: it asks for the sibling folders to be absent, and one of them
    // is meant to stay.
    EXPECT_EQ(read_file(inst.root() / "bin/nestora-desktop"), "old shell");
  }
}

TEST(LinuxInstall, ThePreviousReleaseCanBePutBackAfterASwap) {
  Installation inst;
  // The call takes no path, so what it puts back follows from an earlier swap. Having nothing to
  // undo is a success with the value false, not an error.
  auto none = platform::restore_previous_installation();  // nothing swapped yet
  ASSERT_TRUE(none.ok()) << none.error_text();
  EXPECT_FALSE(*none);
  const fs::path archive = inst.dir() / "release.tar.gz";
  make_archive(archive, good_release("0.0.73"));
  ASSERT_TRUE(platform::install_release(inst.root(), archive, layout()).ok());

  auto back = platform::restore_previous_installation();
  ASSERT_TRUE(back.ok()) << back.error_text();
  EXPECT_TRUE(*back);
  EXPECT_TRUE(inst.untouched());
  // The old folder carried the mark while it was set aside and has to lose it on the way back,
  // since the mark stands for a folder that may be deleted.
  EXPECT_FALSE(fs::exists(inst.root() / std::string(platform::kLeftoverMarker)));
  // The release that was swapped out again does not stay beside the installation under either
  // name.
  EXPECT_EQ(inst.around(), (std::vector<std::string>{"app", "release.tar.gz"}));
  auto again = platform::restore_previous_installation();  // once only
  ASSERT_TRUE(again.ok()) << again.error_text();
  EXPECT_FALSE(*again);
}

// Whether a file is a package manager's: dpkg's lists are read under a root of the test's own.
TEST(PackageManager, AFileIsManagedWhenDpkgListsItOrItLiesInASystemFolder) {
  // This folder plays the part of "/": the absolute paths in the dpkg lists are understood
  // relative to it, and so are the system folders.
  support::TempDir root;
  fs::create_directories(root.path() / "var/lib/dpkg/info");
  // A dpkg list names folders as well as files. /opt/zav is listed here, yet `opt/zav/unlisted`
  // must come out as not managed, so whole paths have to be matched and not prefixes.
  write_file(root.path() / "var/lib/dpkg/info/zav-nestora-supervisor.list",
             "/.\n/opt\n/opt/zav\n/opt/zav/zav-nestora\n");
  write_file(root.path() / "var/lib/dpkg/info/other.list", "/opt/other/tool\n");
  // This file does name `unlisted`, but only the .list files decide what a package owns.
  write_file(root.path() / "var/lib/dpkg/info/zav-nestora-supervisor.md5sums", "0 opt/zav/unlisted\n");
  fs::create_directories(root.path() / "opt/zav");
  write_file(root.path() / "opt/zav/zav-nestora", "x");
  write_file(root.path() / "opt/zav/unlisted", "x");
  // The alias is in no list itself; it counts as managed because the file it leads to is listed.
  fs::create_symlink("zav-nestora", root.path() / "opt/zav/alias");
  fs::create_directories(root.path() / "home/u/app/bin");
  write_file(root.path() / "home/u/app/bin/zav-nestora", "x");
  struct Case {
    std::string file;
    bool managed;
  };
  const std::vector<Case> cases = {
      {"opt/zav/zav-nestora", true},
      {"opt/zav/alias", true},  // a link to a listed file
      {"opt/zav/unlisted", false},
      {"home/u/app/bin/zav-nestora", false},
      {"home/u/app/bin/missing", false},
      {"usr/lib/nestora-desktop/zav-nestora", true},  // a system folder, listed or not, there or not
      {"usr/local/lib/zav-nestora", true},
      {"bin/zav-nestora", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::managed_by_package_manager(root.path() / c.file, root.path()), c.managed) << c.file;
  }
  // Without a second argument the real system is consulted, where no package lists a file in a
  // temporary folder. The path on the next line is decided by its folder, whether or not the file
  // exists.
  EXPECT_FALSE(platform::managed_by_package_manager(root.path() / "home/u/app/bin/zav-nestora"));
  EXPECT_TRUE(platform::managed_by_package_manager("/usr/lib/nestora-desktop/zav-nestora"));
}

TEST(LinuxInstall, OnlyAMarkedInstallationThatOwnsItsFolderUpdatesItself) {
  Installation inst;
  // The program's path is the starting point: the installation is the folder above the `bin` that
  // holds it. The steps below alter this same installation one after another, so their order
  // matters.
  const fs::path exe = inst.root() / "bin/nestora-desktop";
  auto found = platform::locate_installation(exe, layout());
  ASSERT_TRUE(found.ok()) << found.error_text();
  EXPECT_EQ(*found, inst.root());

  // A build tree: the same layout without the marker.
  fs::remove(inst.root() / ".nestora-install");
  auto build = platform::locate_installation(exe, layout());
  ASSERT_FALSE(build.ok());
  EXPECT_TRUE(build.error_text().starts_with("not running from an installation")) << build.error_text();

  // A shared prefix: the marker beside other programs' folders.
  write_file(inst.root() / ".nestora-install", "x");
  // `include` is not part of the layout. The marker alone is not enough, because the swap replaces
  // the folder as a whole and would put other programs' files aside with it.
  fs::create_directories(inst.root() / "include");
  auto shared = platform::locate_installation(exe, layout());
  ASSERT_FALSE(shared.ok());
  EXPECT_NE(shared.error_text().find("also holds `include`"), std::string::npos) << shared.error_text();

  // The system folder settles this case, and its message sends the user to the package manager
  // instead of speaking of a missing marker.
  auto system = platform::locate_installation("/usr/bin/nestora-desktop", layout());
  ASSERT_FALSE(system.ok());
  EXPECT_EQ(system.error_text(), "installed by the system package manager; update it there");
}

// A release host on loopback and a minisign key pair; the self-updater points at both and
// downloads into a folder of the test's own.
class SelfUpdate : public ::testing::Test {
 protected:
  // The download limit, 1,048,576 bytes. The installer made in SetUp is 300 * 1024 + 3 = 307,203
  // bytes and fits well below it.
  static constexpr std::uint64_t kCap = 1024 * 1024;

  void SetUp() override {
    update_test::MinisignTool tool(dir_.path());
    keys_ = tool.generate("release");
    other_ = tool.generate("other");
    installer_ = std::string(300 * 1024, 'i') + "end";
    write_file(dir_.path() / "installer.bin", installer_);
    // All three signatures are made over the same file, so they differ in the key or the signature
    // format and not in the signed bytes. They are wrapped in base64 because that is the form an
    // offer carries them in.
    signature_ = base64_encode(tool.sign(keys_, dir_.path() / "installer.bin"));
    other_signature_ = base64_encode(tool.sign(other_, dir_.path() / "installer.bin"));
    legacy_signature_ = base64_encode(tool.sign(keys_, dir_.path() / "installer.bin", true));
  }

  SelfUpdaterOptions options() {
    SelfUpdaterOptions o;
    o.manifest_url = server_.url() + "/latest.json";
    o.public_key = keys_.pub_base64();
    o.own_version = "0.0.72";
    o.platform_key = "linux-x86_64";
    // Short limits keep the tests against silent or refusing hosts down to seconds.
    o.manifest_bounds.connect_timeout = 2s;
    o.manifest_bounds.stall_timeout = 1s;
    // A floor the 300 KiB installer clears at once on loopback, and a cap above its size.
    o.download_bounds.connect_timeout = 2s;
    o.download_bounds.stall_timeout = 1s;
    o.download_bounds.stall_min_bytes = 1024;
    o.download_bounds.max_body = kCap;
    // Nothing here creates this folder, so the updater has to make it along with its parent.
    o.download_dir = dir_.path() / "cache" / "nestora";
    // Stands in for the real install step. The file is read during the call because the updater
    // deletes the download afterwards; later there would be nothing left to compare.
    o.install = [this](const fs::path& file) -> Result<void> {
      installed_.push_back(read_file(file));
      return ok();
    };
    return o;
  }

  // The signature is an optional because a default argument cannot refer to a member such as
  // signature_; leaving it out means the valid one.
  UpdateOffer offer(const std::string& path, std::optional<std::string> signature = std::nullopt) {
    return {"0.0.73", server_.url() + path, signature.value_or(signature_)};
  }

  struct Download {
    Result<void> result = ok();
    std::uint64_t received = 0;
    // Totals as they were reported, with a repeated value kept once: a steady total gives one
    // entry however many chunks arrive.
    std::vector<std::optional<std::uint64_t>> announced;
    int completed = 0;
  };
  Download download(InstallerSelfUpdater& updater, const UpdateOffer& o) {
    // The callbacks refer to this local object, so they may run only while download_and_install
    // has not yet returned.
    Download d;
    DownloadCallbacks cb;
    cb.on_chunk = [&d](std::uint64_t n, std::optional<std::uint64_t> total) {
      d.received += n;
      // For the 307,203-byte installer with a known length the list ends up as that one number;
      // without a length it holds one empty optional, which still differs from an empty list,
      // where no chunk was reported at all.
      if (d.announced.empty() || d.announced.back() != total) d.announced.push_back(total);
    };
    cb.on_complete = [&d] { ++d.completed; };
    d.result = updater.download_and_install(o, std::move(cb), {});
    return d;
  }
  // The folder itself may stay; what counts is that it is empty. A folder that was never created
  // also means that nothing is left, as when a download is refused before it begins.
  bool downloads_left() const {
    const fs::path cache = dir_.path() / "cache" / "nestora";
    return fs::exists(cache) && !fs::is_empty(cache);
  }

  support::TempDir dir_;
  test::LoopbackServer server_;
  update_test::MinisignTool::Keys keys_, other_;
  std::string installer_, signature_, other_signature_, legacy_signature_;
  std::vector<std::string> installed_;
};

TEST_F(SelfUpdate, CheckReadsTheManifestFromTheReleaseHost) {
  server_.reply("GET", "/latest.json", 200,
                nlohmann::json{{"version", "0.0.73"},
                               {"platforms", {{"linux-x86_64", {{"url", "http://h/i"}, {"signature", "c2ln"}}}}}}
                    .dump(),
                "application/json");
  InstallerSelfUpdater updater(options());
  auto got = updater.check({});
  ASSERT_TRUE(got.ok()) << got.error_text();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->version, "0.0.73");

  // Answering the same path again replaces the earlier answer, so one updater can be asked
  // repeatedly about different manifests. The prefixes separate a manifest that could not be
  // fetched from one that arrived but could not be used.
  server_.reply("GET", "/latest.json", 200, R"({"version":"0.0.73","platforms":{}})", "application/json");
  EXPECT_EQ(updater.check({}).error_text(), "manifest parse: no installer for platform linux-x86_64");
  server_.reply("GET", "/latest.json", 404, "<html>gone</html>", "text/html");
  EXPECT_EQ(updater.check({}).error_text(), "manifest fetch: GET " + server_.url() + "/latest.json: 404 Not Found");

  auto o = options();
  // Nobody listens on this port, so the connection is refused. The text after the address depends
  // on the system, hence the comparison of the beginning only.
  o.manifest_url = "http://127.0.0.1:" + std::to_string(test::unused_loopback_port()) + "/latest.json";
  auto refused = InstallerSelfUpdater(o).check({});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error_text().starts_with("manifest fetch: GET " + o.manifest_url + ": ")) << refused.error_text();
}

TEST_F(SelfUpdate, DownloadsWithAndWithoutALengthThenVerifiesAndInstalls) {
  server_.reply("GET", "/installer", 200, installer_, "application/octet-stream");
  // A chunked answer has no Content-Length, so the total stays unknown to the client. `offset`
  // counts the bytes already sent: 307,203 bytes go out as four pieces of 65,536 and a last one of
  // 45,059, and the next call ends the body.
  server_.get("/chunked", [this](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [this](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= installer_.size()) {
        sink.done();
        return true;
      }
      return sink.write(installer_.data() + offset, std::min<std::size_t>(64 * 1024, installer_.size() - offset));
    });
  });
  InstallerSelfUpdater updater(options());
  // One updater serves both downloads, so nothing left over from the first may disturb the second.
  for (const std::string path : {"/installer", "/chunked"}) {
    installed_.clear();
    auto d = download(updater, offer(path));
    ASSERT_TRUE(d.result.ok()) << path << ": " << d.result.error_text();
    EXPECT_EQ(d.received, installer_.size()) << path;
    const auto announced = path == "/installer" ? std::optional<std::uint64_t>(installer_.size()) : std::nullopt;
    EXPECT_EQ(d.announced, std::vector<std::optional<std::uint64_t>>{announced}) << path;
    EXPECT_EQ(d.completed, 1) << path;
    EXPECT_EQ(installed_, std::vector<std::string>{installer_}) << path;
    EXPECT_FALSE(downloads_left()) << path;
  }
  // The download folder is open to its owner alone, so other accounts cannot reach the installer
  // between its verification and its start.
  struct stat st {};
  ASSERT_EQ(::stat((dir_.path() / "cache" / "nestora").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(SelfUpdate, EveryFailureNamesItsStepAndLeavesNoFileBehind) {
  server_.reply("GET", "/installer", 200, installer_, "application/octet-stream");
  std::string changed = installer_;
  // Flipping the lowest bit turns one 'i' into an 'h'. The length stays the same, so the signature
  // is what has to reveal the change.
  changed[1000] ^= 1;
  server_.reply("GET", "/changed", 200, changed, "application/octet-stream");
  server_.reply("GET", "/missing", 404, "no such installer");
  // Announces the full length, sends 1000 bytes and then nothing. The client's 1 s stall limit
  // ends it long before the 30 s are over, and waiting for the shutdown instead of sleeping lets
  // the server stop without sitting them out.
  server_.get("/stall", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(installer_.size(), "application/octet-stream",
                             [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset == 0) return sink.write(installer_.data(), 1000);
                               server_.wait_for_shutdown(30s);  // a peer gone quiet
                               return false;
                             });
  });
  // Alive, but a byte every 100 ms: the stall floor ends it, not a total limit.
  server_.get("/trickle", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(installer_.size(), "application/octet-stream",
                             [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               // At a byte per 100 ms about 10 bytes arrive in a second, far below
                               // the floor of 1024. When the server shuts down the provider
                               // returns false, which ends the answer.
                               return !server_.wait_for_shutdown(100ms) && sink.write(installer_.data() + offset, 1);
                             });
  });
  // One byte over the limit with the length announced, so it can be refused from the headers,
  // before the body is taken in.
  server_.reply("GET", "/huge", 200, std::string(kCap + 1, 'h'), "application/octet-stream");
  // No length is announced here, so the client has to count what it receives. The limit equals 16
  // pieces of 64 KiB, and the first byte after those exceeds it.
  server_.get("/endless", [this](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [this](std::size_t, httplib::DataSink& sink) {
      return !server_.wait_for_shutdown(0ms) && sink.write(installer_.data(), 64 * 1024);
    });
  });
  struct Case {
    std::string what;
    UpdateOffer offer;
    std::string error_start;
    bool completed;
  };
  // `completed` shows how far each case gets. Failures in the transfer come before the completion
  // callback; a wrong key, a changed byte or the legacy format is found after it, because a
  // signature covers the whole file.
  const std::vector<Case> cases = {
      {"404", offer("/missing"), "installer download: GET " + server_.url() + "/missing: 404 Not Found", false},
      {"stalled", offer("/stall"), "installer download: GET " + server_.url() + "/stall: ", false},
      {"trickle", offer("/trickle"),
       "installer download: GET " + server_.url() + "/trickle: too slow: fewer than 1024 bytes in 1 s", false},
      {"larger than the cap", offer("/huge"),
       "installer download: GET " + server_.url() + "/huge: answer too large: 1048577 bytes announced", false},
      {"endless", offer("/endless"),
       "installer download: GET " + server_.url() + "/endless: answer too large: more than 1048576 bytes", false},
      {"refused",
       {"0.0.73", "http://127.0.0.1:" + std::to_string(test::unused_loopback_port()) + "/i", signature_},
       "installer download: GET http://127.0.0.1:",
       false},
      {"other key", offer("/installer", other_signature_), "installer verify: verify: signature key id", true},
      {"changed byte", offer("/changed"), "installer verify: verify: signature verification failed", true},
      {"legacy signature", offer("/installer", legacy_signature_), "installer verify: verify: legacy signature refused",
       true},
      // Found before the download.
      {"not base64", offer("/installer", "@@@@"), "installer verify: signature base64 decode: ", false},
  };
  // The same updater goes through all the cases, so a failed attempt must leave it fit for the
  // next one.
  InstallerSelfUpdater updater(options());
  for (const auto& c : cases) {
    auto d = download(updater, c.offer);
    ASSERT_FALSE(d.result.ok()) << c.what;
    EXPECT_TRUE(d.result.error_text().starts_with(c.error_start)) << c.what << ": " << d.result.error_text();
    EXPECT_EQ(d.completed, c.completed ? 1 : 0) << c.what;
    EXPECT_FALSE(downloads_left()) << c.what;
  }
  // The central point of this test: none of the failed downloads reached the install step.
  EXPECT_TRUE(installed_.empty());

  auto o = options();
  // Here the download and the signature are good and the install step itself fails. Its message is
  // passed on behind the updater's own prefix, and the downloaded file is removed in this case
  // too.
  o.install = [](const fs::path&) -> Result<void> { return Error{"check: `bin/zav-nestora` missing"}; };
  InstallerSelfUpdater failing(o);
  auto d = download(failing, offer("/installer"));
  EXPECT_EQ(d.result.error_text(), "installer start: check: `bin/zav-nestora` missing");
  EXPECT_FALSE(downloads_left());
}

TEST_F(SelfUpdate, ASignedReleaseArchiveReplacesARealInstallation) {
  Installation inst;
  const fs::path archive = dir_.path() / "nestora-desktop-0.0.73-linux-x86_64.tar.gz";
  make_archive(archive, good_release("0.0.73"));
  // Signs with the key made in SetUp, whose public half is the one options() gives to the updater.
  // The signature valid for installer.bin would not fit this archive.
  update_test::MinisignTool tool(dir_.path());
  const std::string sig = base64_encode(tool.sign(keys_, archive));
  server_.reply("GET", "/release.tar.gz", 200, read_file(archive), "application/gzip");

  auto o = options();
  const auto lay = layout();
  o.install = [&](const fs::path& file) { return platform::install_release(inst.root(), file, lay); };
  InstallerSelfUpdater updater(o);
  auto d = download(updater, offer("/release.tar.gz", sig));
  ASSERT_TRUE(d.result.ok()) << d.result.error_text();
  EXPECT_EQ(read_file(inst.root() / "bin/zav-nestora"), "#!/bin/sh\necho supervisor 0.0.73\n");
  EXPECT_EQ(read_file(platform::previous_installation(inst.root()) / "bin/zav-nestora"), "old supervisor");
  EXPECT_FALSE(downloads_left());
}

// After the swap the running program's file lives on under <root>.previous; the restart must
// start the file now at the program's path, or the update would only show after a second
// start (and the old release would run from the folder the next start deletes).
TEST(RestartAfterSwap, StartsTheNewReleaseAtTheProgramsPath) {
  support::TempDir dir;
  const fs::path root = dir.path() / "app";
  fs::create_directories(root / "bin");
  // The helper is copied into a `bin` folder, so that its path has the shape of an installed
  // program and its folder can be swapped as a whole.
  const fs::path exe = root / "bin" / "restart_shell";
  fs::copy_file(update_test::helper("restart_shell"), exe);
  support::ChildProcess child({.program = exe,
                               .args = {},
                               .env = {{"RESTART_SHELL_AGAIN", std::nullopt}, {"RESTART_SHELL_ROOT", root.string()}},
                               .cwd = std::nullopt});
  // The same path is expected twice: once from the first process and once from the one it starts.
  // A restart from the folder set aside would print a path under app.previous in the second line.
  const std::string expected = "running " + exe.string() + "\nrunning " + exe.string() + "\n";
  ASSERT_EQ(child.wait_exit(), 0) << child.output();
  // The exit awaited above is that of the first process. The restarted one may print its line a
  // little later, so up to 5 s are allowed before the output is compared.
  child.wait_for_output(expected, 5s);
  EXPECT_EQ(child.stdout_text(), expected);
}

// A release swapped in whose shell then cannot be started (here: replaced after the checks
// by one built for another machine): the restart puts the previous release back and starts
// it, instead of ending with the old release left aside.
TEST(RestartAfterSwap, ARestartThatFailsGoesBackToThePreviousRelease) {
  support::TempDir dir;
  const fs::path root = dir.path() / "app";
  fs::create_directories(root / "bin");
  const fs::path exe = root / "bin" / "restart_shell";
  fs::copy_file(update_test::helper("restart_shell"), exe);
  // The program's bytes are identical in both releases, so this file's text, "old" or "new", is
  // what tells them apart at the end.
  write_file(root / ".nestora-install", "old");
  const std::string program = read_file(exe);
  const fs::path archive = dir.path() / "release.tar.gz";
  make_archive(archive, {{"./", AE_IFDIR, "", 0755},
                         {"./.nestora-install", AE_IFREG, "new"},
                         {"./bin/", AE_IFDIR, "", 0755},
                         {"./bin/restart_shell", AE_IFREG, program, 0755}});
  // Only a header for another machine. It is made executable so that starting it fails because of
  // what it contains and not for want of permission.
  const fs::path broken = dir.path() / "aarch64-shell";
  write_file(broken, elf_header(kAArch64));
  fs::permissions(broken, fs::perms(0755));
  support::ChildProcess child({.program = exe,
                               .args = {},
                               .env = {{"RESTART_SHELL_AGAIN", std::nullopt},
                                       {"RESTART_SHELL_ROOT", root.string()},
                                       {"RESTART_SHELL_ARCHIVE", archive.string()},
                                       {"RESTART_SHELL_BREAK", broken.string()}},
                               .cwd = std::nullopt});
  // These are the same two lines as after a successful restart, so the output alone does not show
  // which release came up; the file checks below do.
  const std::string expected = "running " + exe.string() + "\nrunning " + exe.string() + "\n";
  ASSERT_EQ(child.wait_exit(), 0) << child.output();
  child.wait_for_output(expected, 5s);
  EXPECT_EQ(child.stdout_text(), expected);
  EXPECT_EQ(read_file(root / ".nestora-install"), "old");
  EXPECT_EQ(read_file(exe), program);
  // The previous folder has moved back to the program's place and no staging folder remains, so
  // the next start finds nothing to clear away.
  EXPECT_FALSE(fs::exists(platform::previous_installation(root)));
  EXPECT_FALSE(fs::exists(platform::staging_installation(root)));
}
#endif

}  // namespace
}  // namespace nestora
