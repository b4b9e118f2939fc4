// Shared bits of the process and supervisor tests: where the helper programs are, and reading the pids
// a tree_child prints.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/child_process.h"
#include "support/log_capture.h"

namespace nestora::supervisor_test {

inline std::filesystem::path helper(const std::string& name) {
  return std::filesystem::path(NESTORA_TEST_BIN_DIR).parent_path() / "test-helpers" / name;
}

inline std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// "pids 1 2 3 4" anywhere in `text` → the four pids.
inline std::vector<pid_t> parse_pids(const std::string& text) {
  std::vector<pid_t> pids;
  auto at = text.find("pids ");
  if (at == std::string::npos) return pids;
  std::istringstream in(text.substr(at + 5));
  for (int i = 0; i < 4; ++i) {
    long v = 0;
    if (!(in >> v)) return {};
    pids.push_back(static_cast<pid_t>(v));
  }
  return pids;
}

// The state letter and parent of a process from /proc/<pid>/stat; nothing once it is gone.
// Read with plain system calls: the file can vanish between open and read.
struct ProcStat {
  char state;
  pid_t ppid;
};
inline std::optional<ProcStat> proc_stat(pid_t pid) {
  int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string content(buf, static_cast<std::size_t>(n));
  auto close = content.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(content.substr(close + 2));
  ProcStat st{};
  long ppid = 0;
  if (!(rest >> st.state >> ppid)) return std::nullopt;
  st.ppid = static_cast<pid_t>(ppid);
  return st;
}

inline std::optional<pid_t> parent_of(pid_t pid) {
  auto st = proc_stat(pid);
  if (!st) return std::nullopt;
  return st->ppid;
}

// Exists and is not a zombie.
inline bool running(pid_t pid) {
  auto st = proc_stat(pid);
  return st && st->state != 'Z' && st->state != 'X';
}

inline std::vector<pid_t> alive(const std::vector<pid_t>& pids) {
  std::vector<pid_t> out;
  for (pid_t p : pids) {
    if (running(p)) out.push_back(p);
  }
  return out;
}

// Polls until `done()` holds or `limit` has passed; returns done().
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A tree_child started through the spawner, with the four pids it printed first line.
struct SpawnedTree {
  platform::Sidecar sidecar;
  std::vector<pid_t> pids;
};
inline std::optional<SpawnedTree> spawn_tree() {
  platform::SidecarCommand cmd;
  cmd.program = helper("tree_child");
  auto s = platform::spawn_sidecar(cmd);
  if (!s.ok()) {
    ADD_FAILURE() << s.error_text();
    return std::nullopt;
  }
  auto first = s->events->next();
  if (!first) {
    ADD_FAILURE() << "tree_child printed nothing";
    return std::nullopt;
  }
  auto pids = parse_pids(first->data);
  if (pids.size() != 4u) {
    ADD_FAILURE() << "tree_child printed: " << first->data;
    return std::nullopt;
  }
  return SpawnedTree{std::move(s.value()), std::move(pids)};
}

inline bool wait_for_log(const support::LogCapture& log, const std::string& needle,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return eventually([&] { return !log.matching(needle).empty(); }, limit);
}

}  // namespace nestora::supervisor_test
