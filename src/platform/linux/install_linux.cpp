// The self-updater's install step on Linux: the release is a .tar.gz of the install folder.
// It is unpacked into a staging folder beside the installation, checked, and swapped in with
// one atomic exchange, so the installation is either wholly old or wholly new; the old one
// stays beside it as `<root>.previous` until the next start.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <system_error>

#include "platform/install.h"
#include "platform/os.h"

// GCC 12 at -O3 warns wrongly about "literal" + std::string (its bug 105329).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

namespace nestora::platform {
namespace fs = std::filesystem;

namespace {

std::string os_text(int err) { return std::strerror(err); }

bool writable(const fs::path& p) { return ::access(p.c_str(), W_OK) == 0; }

// Member names as archives write them ("./bin/x", "bin/x", "bin/"), as a relative path
// without "." parts. Empty for the root itself.
Result<fs::path> member_path(std::string_view name) {
  if (name.empty()) return Error{"a member without a name"};
  if (name.front() == '/') return Error{"`" + std::string(name) + "`: absolute path"};
  fs::path out;
  for (const auto& part : fs::path(name)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return Error{"`" + std::string(name) + "`: `..` leaves the folder"};
    out /= part;
  }
  return out;
}

// A link's target, taken relative to the link's folder, must stay inside the root. Checked
// by name here; the unpacked tree is checked again on disk, link by link.
Result<void> check_link_target(const fs::path& member, std::string_view target) {
  const std::string what = "`" + member.string() + "` -> `" + std::string(target) + "`";
  if (target.empty()) return Error{what + ": empty link"};
  if (target.front() == '/') return Error{what + ": link out of the folder"};
  int depth = 0;
  for (const auto& part : member.parent_path()) {
    if (!part.empty() && part != ".") ++depth;
  }
  for (const auto& part : fs::path(target)) {
    if (part.empty() || part == ".") continue;
    depth += part == ".." ? -1 : 1;
    if (depth < 0) return Error{what + ": link out of the folder"};
  }
  return ok();
}

struct ReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

std::string archive_text(archive* a) {
  const char* s = archive_error_string(a);
  return s != nullptr ? s : "unknown archive error";
}

Result<void> unpack(const fs::path& installer, const fs::path& staging) {
  std::unique_ptr<archive, ReadDeleter> in(archive_read_new());
  std::unique_ptr<archive, WriteDeleter> out(archive_write_disk_new());
  if (!in || !out) return Error{"out of memory"};
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // Defence in depth: libarchive's own guards against writing through links, `..` and
  // absolute names (every name is checked below and then made absolute under the staging
  // folder, so absolute names as such cannot be refused here). No owners are set and no set-id bits kept.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_NO_OVERWRITE);
  if (archive_read_open_filename(in.get(), installer.c_str(), 256 * 1024) != ARCHIVE_OK) {
    return Error{archive_text(in.get())};
  }
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return Error{archive_text(in.get())};
    const char* raw_name = archive_entry_pathname(entry);
    NESTORA_TRY(rel, member_path(raw_name != nullptr ? raw_name : ""));
    if (rel->empty()) continue;  // the root folder's own entry

    const auto type = archive_entry_filetype(entry);
    const char* hardlink = archive_entry_hardlink(entry);
    if (hardlink != nullptr) {
      NESTORA_TRY(target, member_path(hardlink));
      if (target->empty()) return Error{"`" + rel->string() + "`: hard link to the folder"};
      archive_entry_set_hardlink(entry, (staging / *target).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      NESTORA_TRY_VOID(check_link_target(*rel, target != nullptr ? target : ""));
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return Error{"`" + rel->string() + "`: only files, folders and links may be installed"};
    }
    archive_entry_set_pathname(entry, (staging / *rel).c_str());
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);

    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) {
      return Error{"`" + rel->string() + "`: " + archive_text(out.get())};
    }
    if (type == AE_IFREG && archive_entry_size(entry) > 0) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        const int d = archive_read_data_block(in.get(), &block, &size, &offset);
        if (d == ARCHIVE_EOF) break;
        if (d < ARCHIVE_WARN) return Error{"`" + rel->string() + "`: " + archive_text(in.get())};
        if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN) {
          return Error{"`" + rel->string() + "`: " + archive_text(out.get())};
        }
      }
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) {
      return Error{"`" + rel->string() + "`: " + archive_text(out.get())};
    }
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) return Error{archive_text(out.get())};
  return ok();
}

// Every link of the unpacked tree, followed on disk, ends inside it.
Result<void> check_tree(const fs::path& staging) {
  std::error_code ec;
  const fs::path base = fs::canonical(staging, ec);
  if (ec) return Error{staging.string() + ": " + ec.message()};
  fs::recursive_directory_iterator it(staging, fs::directory_options::none, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (!it->is_symlink(ec)) continue;
    const fs::path resolved = fs::weakly_canonical(it->path(), ec);
    if (ec) return Error{it->path().lexically_relative(staging).string() + ": " + ec.message()};
    auto [b, r] = std::mismatch(base.begin(), base.end(), resolved.begin(), resolved.end());
    if (b != base.end()) {
      return Error{"`" + it->path().lexically_relative(staging).string() + "`: link out of the folder"};
    }
  }
  if (ec) return Error{staging.string() + ": " + ec.message()};
  return ok();
}

Result<void> check_release(const fs::path& staging, const InstallLayout& layout) {
  if (auto t = check_tree(staging); !t) return t;
  struct stat st {};
  const fs::path marker = staging / layout.marker;
  if (::lstat(marker.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Error{"`" + layout.marker + "` missing: not a release of this program"};
  }
  for (const auto& exe : layout.executables) {
    const fs::path p = staging / exe;
    if (::stat(p.c_str(), &st) != 0) return Error{"`" + exe.string() + "` missing"};
    if (!S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0) {
      return Error{"`" + exe.string() + "` is not an executable file"};
    }
  }
  return ok();
}

Result<void> sync_folder(const fs::path& dir, bool whole_file_system) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error{dir.string() + ": " + os_text(errno)};
  const int r = whole_file_system ? ::syncfs(fd) : ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (r != 0) return Error{dir.string() + ": " + os_text(err)};
  return ok();
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

}  // namespace

Result<fs::path> locate_installation(const fs::path& exe, const InstallLayout& layout) {
  constexpr std::string_view kSystem = "installed by the system package manager; update it there";
  const fs::path exe_dir = exe.parent_path();
  const fs::path root = exe_dir.parent_path();
  const bool system_folder = exe.string().starts_with("/usr/") || exe.string().starts_with("/bin/");
  std::error_code ec;
  const bool marked = exe.filename() == layout.shell.filename() && exe_dir.filename() == layout.shell.parent_path() &&
                      fs::is_regular_file(root / layout.marker, ec);
  if (!marked) {
    if (system_folder || !writable(exe_dir)) return Error{std::string(kSystem)};
    return Error{"not running from an installation (no " + layout.marker + " in " + root.string() +
                 "); a build is updated by building it again"};
  }
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    const std::string name = entry.path().filename().string();
    if (std::find(layout.top_level.begin(), layout.top_level.end(), name) == layout.top_level.end()) {
      return Error{"the installation folder " + root.string() + " also holds `" + name +
                   "`; update it the way it was installed"};
    }
  }
  if (ec) return Error{root.string() + ": " + ec.message()};
  if (system_folder) return Error{std::string(kSystem)};
  if (!writable(root) || !writable(root.parent_path())) {
    return Error{"installed in " + root.string() + ", which this user may not change; update it there"};
  }
  return root;
}

Result<void> create_private_folder(const fs::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  if (ec) return Error{dir.parent_path().string() + ": " + ec.message()};
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Error{dir.string() + ": " + os_text(errno)};
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return Error{dir.string() + ": " + os_text(errno)};
  if (!S_ISDIR(st.st_mode)) return Error{dir.string() + ": not a folder"};
  if (st.st_uid != ::geteuid()) return Error{dir.string() + ": owned by another user"};
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return Error{dir.string() + ": " + os_text(errno)};
  }
  return ok();
}

Result<fs::path> installer_download_folder() {
  fs::path base;
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else if (auto home = user_profile_folder()) {
    base = *home / ".cache";
  } else {
    return Error{"no cache folder: neither XDG_CACHE_HOME nor the home folder is known"};
  }
  fs::path dir = base / "nestora";
  NESTORA_TRY_VOID(create_private_folder(dir));
  return dir;
}

Result<void> install_release(const fs::path& given_root, const fs::path& installer, const InstallLayout& layout,
                             const std::function<void()>&) {
  fs::path root = fs::absolute(given_root).lexically_normal();
  if (root.filename().empty()) root = root.parent_path();
  const fs::path staging = staging_installation(root);
  const fs::path previous = previous_installation(root);
  // Leftovers of an install that broke off, or of one not yet followed by a start.
  remove_quietly(staging);
  remove_quietly(previous);

  struct stat root_st {};
  if (::stat(root.c_str(), &root_st) != 0) return Error{"install folder " + root.string() + ": " + os_text(errno)};
  if (::mkdir(staging.c_str(), 0700) != 0) return Error{"staging: " + staging.string() + ": " + os_text(errno)};
  struct Cleanup {
    fs::path dir;
    bool keep = false;
    ~Cleanup() {
      if (!keep) remove_quietly(dir);
    }
  } cleanup{staging};

  if (auto u = unpack(installer, staging); !u) return wrap("unpack", u.error());
  if (auto c = check_release(staging, layout); !c) return wrap("check", c.error());
  if (::chmod(staging.c_str(), root_st.st_mode & 07777) != 0) return Error{"staging: " + os_text(errno)};
  // The new files reach the disk before they take the installation's name.
  if (auto s = sync_folder(staging, true); !s) return wrap("sync", s.error());

  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, root.c_str(), RENAME_EXCHANGE) != 0) {
    return Error{"swap: " + root.string() + ": " + os_text(errno)};
  }
  // The staging name now holds the old release. Should keeping it under its own name fail,
  // the next start removes it under the staging name instead.
  cleanup.keep = true;
  (void)::rename(staging.c_str(), previous.c_str());
  (void)sync_folder(root.parent_path(), false);
  return ok();
}

}  // namespace nestora::platform
