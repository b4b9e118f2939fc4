// Small helpers the benchmarks share: fatal errors, resident-memory figures, running a tool
// quietly, and test files.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

// Free functions that keep no state between calls. A memory measurement calls reset_peak, reads
// VmRSS through status_kib as the baseline, does the work and then reads VmHWM. Tools go through
// find_tool first, since run needs a path and does not search PATH itself. Failures to find or
// start a tool or to create a test file end the process through die, while the two /proc helpers
// report theirs as 0 or false.
extern char** environ;

namespace bench {

inline constexpr std::size_t kMiB = 1024 * 1024;

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

// A figure from /proc/self/status, in KiB ("VmRSS:", "VmHWM:").
inline long status_kib(const char* key) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  long kib = 0;
  const std::size_t n = std::strlen(key);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    // The key includes the colon, so the number follows it directly; strtol skips the blanks and
    // stops at the unit, so "VmRSS:   20480 kB" gives 20480.
    if (std::strncmp(line, key, n) == 0) kib = std::strtol(line + n, nullptr, 10);
  }
  std::fclose(f);
  return kib;
}

// Sets the peak resident figure (VmHWM) back to the current one.
inline bool reset_peak() {
  std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (f == nullptr) return false;
  const bool ok = std::fputs("5", f) >= 0;
  // fputs may only fill the stdio buffer, so the kernel's answer to the write shows up in fclose.
  // Calling fclose first also closes the file when ok is false.
  return std::fclose(f) == 0 && ok;
}

inline std::string find_tool(const std::string& name) {
  std::stringstream dirs(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::filesystem::path p = std::filesystem::path(dir) / name;
    // Empty PATH entries are passed over, not taken as the current folder.
    if (!dir.empty() && ::access(p.c_str(), X_OK) == 0) return p.string();
  }
  die(name + " not found on PATH");
}

// Runs a program with its output discarded; returns its exit status.
inline int run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) die("cannot start " + args[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  // A tool ended by a signal yields 128, so callers that test for a nonzero result see it as a
  // failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

inline std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// `bytes` (a whole number of MiB) of seeded random data.
inline void write_random_file(const std::filesystem::path& p, std::size_t bytes, std::uint64_t seed) {
  // 131,072 words of 8 bytes make one MiB; the block is refilled for each write, so memory use
  // stays at one block whatever the file size.
  std::vector<std::uint64_t> block(kMiB / 8);
  std::mt19937_64 rng(seed);
  std::FILE* f = std::fopen(p.c_str(), "wb");
  if (f == nullptr) die("cannot write " + p.string());
  for (std::size_t done = 0; done < bytes; done += kMiB) {
    for (auto& w : block) w = rng();
    std::fwrite(block.data(), 1, kMiB, f);
  }
  std::fclose(f);
}

}  // namespace bench
