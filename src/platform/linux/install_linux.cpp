// The self-updater's install step on Linux: the release is a .tar.gz of the install folder.
// It is unpacked into a staging folder beside the installation, checked, and swapped in with
// one atomic exchange, so the installation is either wholly old or wholly new; the old one
// stays beside it as `<root>.previous` until the new release has started properly.
//
// libarchive is loaded when an update is unpacked (dlopen of its soname, a table of the
// functions used here), not linked: the tray at idle need not map it and the compression
// libraries behind it. The Debian package still depends on libarchive13.
#include <archive.h>
#include <archive_entry.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>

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

// The soname of the libarchive ABI this file is compiled against (libarchive13).
constexpr const char* kArchiveLibrary = "libarchive.so.13";

// The functions of libarchive used here, typed by its own headers.
struct ArchiveApi {
  decltype(&::archive_read_free) read_free = nullptr;
  decltype(&::archive_write_free) write_free = nullptr;
  decltype(&::archive_error_string) error_string = nullptr;
  decltype(&::archive_errno) error_number = nullptr;
  decltype(&::archive_read_new) read_new = nullptr;
  decltype(&::archive_write_disk_new) write_disk_new = nullptr;
  decltype(&::archive_read_support_filter_gzip) read_support_filter_gzip = nullptr;
  decltype(&::archive_read_support_format_tar) read_support_format_tar = nullptr;
  decltype(&::archive_write_disk_set_options) write_disk_set_options = nullptr;
  decltype(&::archive_read_open_filename) read_open_filename = nullptr;
  decltype(&::archive_read_next_header) read_next_header = nullptr;
  decltype(&::archive_entry_pathname) entry_pathname = nullptr;
  decltype(&::archive_entry_filetype) entry_filetype = nullptr;
  decltype(&::archive_entry_hardlink) entry_hardlink = nullptr;
  decltype(&::archive_entry_set_hardlink) entry_set_hardlink = nullptr;
  decltype(&::archive_entry_symlink) entry_symlink = nullptr;
  decltype(&::archive_entry_set_pathname) entry_set_pathname = nullptr;
  decltype(&::archive_entry_set_perm) entry_set_perm = nullptr;
  decltype(&::archive_entry_perm) entry_perm = nullptr;
  decltype(&::archive_write_header) write_header = nullptr;
  decltype(&::archive_entry_size) entry_size = nullptr;
  decltype(&::archive_read_data_block) read_data_block = nullptr;
  decltype(&::archive_write_data_block) write_data_block = nullptr;
  decltype(&::archive_write_finish_entry) write_finish_entry = nullptr;
  decltype(&::archive_write_close) write_close = nullptr;
};

// Set by load_archive under its one-time set-up, so every caller that got it from there sees it.
const ArchiveApi* g_archive = nullptr;

// Loads libarchive on the first call; later calls return the same outcome. The library stays
// loaded until the program ends.
Result<void> load_archive() {
  static const Result<void> loaded = []() -> Result<void> {
    const std::string prefix = "libarchive could not be loaded: ";
    void* lib = ::dlopen(kArchiveLibrary, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = ::dlerror();
      return Error{prefix + (why != nullptr ? why : kArchiveLibrary)};
    }
    static ArchiveApi api;
    std::string missing;
    const auto bind = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
      if (fn == nullptr && missing.empty()) missing = name;
    };
    bind(api.read_free, "archive_read_free");
    bind(api.write_free, "archive_write_free");
    bind(api.error_string, "archive_error_string");
    bind(api.error_number, "archive_errno");
    bind(api.read_new, "archive_read_new");
    bind(api.write_disk_new, "archive_write_disk_new");
    bind(api.read_support_filter_gzip, "archive_read_support_filter_gzip");
    bind(api.read_support_format_tar, "archive_read_support_format_tar");
    bind(api.write_disk_set_options, "archive_write_disk_set_options");
    bind(api.read_open_filename, "archive_read_open_filename");
    bind(api.read_next_header, "archive_read_next_header");
    bind(api.entry_pathname, "archive_entry_pathname");
    bind(api.entry_filetype, "archive_entry_filetype");
    bind(api.entry_hardlink, "archive_entry_hardlink");
    bind(api.entry_set_hardlink, "archive_entry_set_hardlink");
    bind(api.entry_symlink, "archive_entry_symlink");
    bind(api.entry_set_pathname, "archive_entry_set_pathname");
    bind(api.entry_set_perm, "archive_entry_set_perm");
    bind(api.entry_perm, "archive_entry_perm");
    bind(api.write_header, "archive_write_header");
    bind(api.entry_size, "archive_entry_size");
    bind(api.read_data_block, "archive_read_data_block");
    bind(api.write_data_block, "archive_write_data_block");
    bind(api.write_finish_entry, "archive_write_finish_entry");
    bind(api.write_close, "archive_write_close");
    if (!missing.empty()) {
      ::dlclose(lib);
      return Error{prefix + kArchiveLibrary + " has no " + missing};
    }
    g_archive = &api;
    return ok();
  }();
  return loaded;
}

struct ReadDeleter {
  void operator()(archive* a) const { g_archive->read_free(a); }
};
struct WriteDeleter {
  void operator()(archive* a) const { g_archive->write_free(a); }
};

std::string archive_text(archive* a) {
  const char* s = g_archive->error_string(a);
  std::string text = s != nullptr ? s : "unknown archive error";
  // "Write failed" alone does not say that the disk is full.
  const int err = g_archive->error_number(a);
  if (err > 0) {
    const std::string os = os_text(err);
    if (text.find(os) == std::string::npos) text += ": " + os;
  }
  return text;
}

// What a file of the release must hold once on disk, as read from the archive.
struct FileDigest {
  std::uint64_t size = 0;
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a: enough to tell written bytes from lost ones
  void add(const void* data, std::size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < n; ++i) hash = (hash ^ p[i]) * 1099511628211ull;
    size += n;
  }
};
using ExpectedFiles = std::map<fs::path, FileDigest>;

// Unpacks `installer` into `staging`. Every write must succeed as a whole: libarchive reports
// a failed write (a full disk) only as a warning and would leave a file of the right size
// full of zeros behind.
Result<void> unpack(const fs::path& installer, const fs::path& staging, ExpectedFiles& expected) {
  NESTORA_TRY_VOID(load_archive());
  std::unique_ptr<archive, ReadDeleter> in(g_archive->read_new());
  std::unique_ptr<archive, WriteDeleter> out(g_archive->write_disk_new());
  if (!in || !out) return Error{"out of memory"};
  g_archive->read_support_filter_gzip(in.get());
  g_archive->read_support_format_tar(in.get());
  // Defence in depth: libarchive's own guards against writing through links, `..` and
  // absolute names (every name is checked below and then made absolute under the staging
  // folder, so absolute names as such cannot be refused here). No owners are set and no set-id bits kept.
  g_archive->write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_NO_OVERWRITE);
  if (g_archive->read_open_filename(in.get(), installer.c_str(), 256 * 1024) != ARCHIVE_OK) {
    return Error{archive_text(in.get())};
  }
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = g_archive->read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return Error{archive_text(in.get())};
    const char* raw_name = g_archive->entry_pathname(entry);
    NESTORA_TRY(rel, member_path(raw_name != nullptr ? raw_name : ""));
    if (rel->empty()) continue;  // the root folder's own entry
    if (*rel == fs::path(kLeftoverMarker)) {
      return Error{"`" + rel->string() + "`: a name the install step keeps for itself"};
    }

    const auto type = g_archive->entry_filetype(entry);
    const char* hardlink = g_archive->entry_hardlink(entry);
    if (hardlink != nullptr) {
      NESTORA_TRY(target, member_path(hardlink));
      if (target->empty()) return Error{"`" + rel->string() + "`: hard link to the folder"};
      g_archive->entry_set_hardlink(entry, (staging / *target).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = g_archive->entry_symlink(entry);
      NESTORA_TRY_VOID(check_link_target(*rel, target != nullptr ? target : ""));
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return Error{"`" + rel->string() + "`: only files, folders and links may be installed"};
    }
    g_archive->entry_set_pathname(entry, (staging / *rel).c_str());
    g_archive->entry_set_perm(entry, g_archive->entry_perm(entry) & 0755);

    if (g_archive->write_header(out.get(), entry) != ARCHIVE_OK) {
      return Error{"`" + rel->string() + "`: " + archive_text(out.get())};
    }
    // A hard link shares its target's file; data it carries rewrites that file.
    FileDigest* digest = nullptr;
    if (hardlink == nullptr && type == AE_IFREG) {
      digest = &(expected[*rel] = FileDigest{});
    } else if (hardlink != nullptr && g_archive->entry_size(entry) > 0) {
      NESTORA_TRY(target, member_path(hardlink));
      expected.erase(*target);
      digest = &(expected[*rel] = FileDigest{});
    }
    if (digest != nullptr && g_archive->entry_size(entry) > 0) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        const int d = g_archive->read_data_block(in.get(), &block, &size, &offset);
        if (d == ARCHIVE_EOF) break;
        if (d < ARCHIVE_WARN) return Error{"`" + rel->string() + "`: " + archive_text(in.get())};
        if (static_cast<std::uint64_t>(offset) != digest->size) {
          return Error{"`" + rel->string() + "`: sparse members are not installed"};
        }
        if (g_archive->write_data_block(out.get(), block, size, offset) != ARCHIVE_OK) {
          return Error{"`" + rel->string() + "`: " + archive_text(out.get())};
        }
        digest->add(block, size);
      }
    }
    if (g_archive->write_finish_entry(out.get()) != ARCHIVE_OK) {
      return Error{"`" + rel->string() + "`: " + archive_text(out.get())};
    }
  }
  if (g_archive->write_close(out.get()) != ARCHIVE_OK) return Error{archive_text(out.get())};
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

// Every file of the archive is on disk whole: read back after the unpack, as the kernel has it.
Result<void> check_contents(const fs::path& staging, const ExpectedFiles& expected) {
  std::array<char, 64 * 1024> buf{};
  for (const auto& [rel, want] : expected) {
    const std::string name = "`" + rel.string() + "`";
    std::ifstream in(staging / rel, std::ios::binary);
    if (!in) return Error{name + ": cannot be read back"};
    FileDigest got;
    while (in) {
      in.read(buf.data(), buf.size());
      got.add(buf.data(), static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) return Error{name + ": cannot be read back"};
    if (got.size != want.size) {
      return Error{name + ": " + std::to_string(got.size) + " bytes on disk, " + std::to_string(want.size) +
                   " in the release"};
    }
    if (got.hash != want.hash) return Error{name + ": the bytes on disk differ from the release"};
  }
  return ok();
}

std::string machine_name(unsigned machine) {
  switch (machine) {
    case EM_X86_64: return "x86-64";
    case EM_386: return "x86";
    case EM_AARCH64: return "AArch64";
    case EM_ARM: return "ARM";
    case EM_RISCV: return "RISC-V";
    case EM_PPC64: return "POWER";
    case EM_S390: return "s390";
    default: return "machine " + std::to_string(machine);
  }
}

// The first bytes of an ELF file that say which machine it runs on.
struct ElfKind {
  unsigned char elf_class = 0;
  unsigned char data = 0;
  unsigned machine = 0;
  bool operator==(const ElfKind&) const = default;
};

std::optional<ElfKind> elf_kind(const std::string& head) {
  if (head.size() < 20 || head.compare(0, 4, ELFMAG) != 0) return std::nullopt;
  ElfKind k;
  k.elf_class = static_cast<unsigned char>(head[EI_CLASS]);
  k.data = static_cast<unsigned char>(head[EI_DATA]);
  const auto lo = static_cast<unsigned char>(head[18]), hi = static_cast<unsigned char>(head[19]);
  k.machine = k.data == ELFDATA2MSB ? (lo << 8 | hi) : (hi << 8 | lo);
  return k;
}

std::string read_head(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string head(256, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return head;
}

// A program this machine can start: an ELF file for the machine this program runs on, or a
// script whose interpreter is here.
Result<void> check_runs_here(const fs::path& file, const std::string& name) {
  const std::string head = read_head(file);
  if (head.starts_with("#!")) {
    const std::string line = head.substr(2, head.find('\n') - 2);  // to the end when there is no line end
    const auto start = line.find_first_not_of(" \t");
    std::string interpreter;
    if (start != std::string::npos) interpreter = line.substr(start, line.find_first_of(" \t", start) - start);
    if (interpreter.empty() || interpreter.front() != '/' || ::access(interpreter.c_str(), X_OK) != 0) {
      return Error{name + ": its interpreter `" + interpreter + "` is not on this machine"};
    }
    return ok();
  }
  const auto kind = elf_kind(head);
  if (!kind) return Error{name + ": not a program"};
  const auto own = elf_kind(read_head("/proc/self/exe"));
  if (own && !(*kind == *own)) {
    const bool same_machine = kind->machine == own->machine;
    return Error{name + ": built for " + (same_machine ? "another ABI of " : "") + machine_name(kind->machine) +
                 ", this machine runs " + machine_name(own->machine)};
  }
  return ok();
}

// The staged shell must start here: it is run with `--version`, which only prints and ends.
// Bounded, and killed when it does not end in time (a shell that ignores the option would
// start its tray).
constexpr auto kShellProbeLimit = std::chrono::seconds(20);

Result<void> check_shell_starts(const fs::path& shell, const std::string& name) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  std::string path = shell.string();
  std::string option = "--version";
  char* argv[] = {path.data(), option.data(), nullptr};
  pid_t pid = -1;
  const int err = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return Error{name + " --version: " + os_text(err)};
  const auto deadline = std::chrono::steady_clock::now() + kShellProbeLimit;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return Error{name + " --version: " + os_text(errno)};
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return Error{name + " --version: did not end within " + std::to_string(kShellProbeLimit.count()) + " s"};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ok();
  if (WIFEXITED(status)) {
    // The exec itself failed in the child, or the program could not load.
    return Error{name + " --version: ended with exit code " + std::to_string(WEXITSTATUS(status))};
  }
  return Error{name + " --version: ended by signal " + std::to_string(WTERMSIG(status))};
}

Result<void> check_release(const fs::path& staging, const InstallLayout& layout, const ExpectedFiles& expected) {
  if (auto t = check_tree(staging); !t) return t;
  if (auto c = check_contents(staging, expected); !c) return c;
  struct stat st {};
  const fs::path marker = staging / layout.marker;
  if (::lstat(marker.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Error{"`" + layout.marker + "` missing: not a release of this program"};
  }
  for (const auto& exe : layout.executables) {
    const fs::path p = staging / exe;
    const std::string name = "`" + exe.string() + "`";
    if (::stat(p.c_str(), &st) != 0) return Error{name + " missing"};
    if (!S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0) return Error{name + " is not an executable file"};
    NESTORA_TRY_VOID(check_runs_here(p, name));
  }
  return check_shell_starts(staging / layout.shell, "`" + layout.shell.string() + "`");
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

// Folders that belong to the system's package manager (the FHS's /usr and the folders it
// merges with).
bool in_system_folder(const fs::path& p) {
  const std::string s = p.string();
  for (std::string_view prefix : {"/usr/", "/bin/", "/sbin/", "/lib/", "/lib32/", "/lib64/", "/libx32/"}) {
    if (s.starts_with(prefix)) return true;
  }
  return false;
}

// `p` as a name under `system_root` ("/usr/lib/x" for "<root>/usr/lib/x"); nothing when it
// lies outside.
std::optional<fs::path> name_under(const fs::path& p, const fs::path& system_root) {
  const fs::path rel = p.lexically_relative(system_root);
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  return fs::path("/") / rel;
}

// Where the last swap of this run left the previous release, for a restart that fails.
std::mutex swap_mu;
std::optional<fs::path> swapped_root;

// The leftover marker moves from `from` into `to` (both folders beside the installation);
// where `to` already has one it is simply dropped from `from`.
void move_marker(const fs::path& from, const fs::path& to) {
  const fs::path a = from / kLeftoverMarker, b = to / kLeftoverMarker;
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_NOREPLACE) != 0) (void)::unlink(a.c_str());
}

}  // namespace

bool managed_by_package_manager(const fs::path& file, const fs::path& system_root) {
  std::set<std::string> names;
  std::error_code ec;
  const fs::path given = fs::absolute(file, ec).lexically_normal();
  if (auto n = name_under(given, system_root)) names.insert(n->string());
  const fs::path real = fs::canonical(file, ec);
  if (!ec) {
    const fs::path real_root = fs::canonical(system_root, ec);
    if (!ec) {
      if (auto n = name_under(real, real_root)) names.insert(n->string());
    }
  }
  for (const auto& n : names) {
    if (in_system_folder(n)) return true;
  }
  // dpkg keeps one list of installed paths per package.
  std::string line;
  for (const auto& entry : fs::directory_iterator(system_root / "var/lib/dpkg/info", ec)) {
    if (entry.path().extension() != ".list") continue;
    std::ifstream in(entry.path());
    while (std::getline(in, line)) {
      if (names.contains(line)) return true;
    }
  }
  return false;
}

Result<bool> restore_previous_installation() {
  std::lock_guard lock(swap_mu);
  if (!swapped_root) return false;
  const fs::path root = *swapped_root;
  const fs::path previous = previous_installation(root);
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(previous / kLeftoverMarker, ec))) {
    // Gone since (or never kept under its name): there is nothing to go back to.
    swapped_root.reset();
    return false;
  }
  if (::renameat2(AT_FDCWD, previous.c_str(), AT_FDCWD, root.c_str(), RENAME_EXCHANGE) != 0) {
    return Error{"swap back: " + root.string() + ": " + os_text(errno)};
  }
  swapped_root.reset();
  // The new release now lies under the previous name; it goes, marked as ours.
  move_marker(root, previous);
  remove_quietly(previous);
  (void)sync_folder(root.parent_path(), false);
  return true;
}

Result<fs::path> locate_installation(const fs::path& exe, const InstallLayout& layout) {
  const std::string kSystem(kSystemInstallText);
  const fs::path exe_dir = exe.parent_path();
  const fs::path root = exe_dir.parent_path();
  const bool system_folder = in_system_folder(exe);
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
  // Leftovers of an install that broke off, or of one not yet followed by a start; a folder
  // of those names that this program did not make stays, and the install does not go on.
  (void)remove_previous_installation(root);
  for (const auto& p : {staging, previous}) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(p, ec))) {
      return Error{"staging: " + p.string() + " is in the way and was not made by this program; move it away"};
    }
  }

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
  // Marked first, so that whatever a broken-off install leaves is known as ours.
  {
    const fs::path marker = staging / kLeftoverMarker;
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return Error{"staging: " + marker.string() + ": " + os_text(errno)};
    ::close(fd);
  }

  ExpectedFiles expected;
  if (auto u = unpack(installer, staging, expected); !u) return wrap("unpack", u.error());
  // The new files reach the disk before they are checked and take the installation's name.
  if (auto s = sync_folder(staging, true); !s) return wrap("sync", s.error());
  if (auto c = check_release(staging, layout, expected); !c) return wrap("check", c.error());
  if (::chmod(staging.c_str(), root_st.st_mode & 07777) != 0) return Error{"staging: " + os_text(errno)};

  std::lock_guard lock(swap_mu);
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, root.c_str(), RENAME_EXCHANGE) != 0) {
    return Error{"swap: " + root.string() + ": " + os_text(errno)};
  }
  // The staging name now holds the old release, and the marker the new one: it moves to
  // the old release, which becomes the previous one. Should keeping it under its own name
  // fail, the next start removes it under the staging name instead.
  cleanup.keep = true;
  move_marker(root, staging);
  if (::rename(staging.c_str(), previous.c_str()) == 0) swapped_root = root;
  (void)sync_folder(root.parent_path(), false);
  return ok();
}

}  // namespace nestora::platform
