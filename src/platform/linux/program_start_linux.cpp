#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/program_start.h"
#include "platform/target.h"

namespace nestora::platform {
namespace {

struct ProgramStart {
  std::string path;
  std::vector<std::string> args;  // without the program's own name
};

std::mutex start_mu;
std::optional<ProgramStart> recorded_start;

ProgramStart read_program_start() {
  ProgramStart start;
  // The program's path as it is now: after the self-updater swapped the installation,
  // /proc/self/exe names the old file, kept aside, while this path holds the new one.
  if (auto exe = current_exe()) start.path = exe->string();
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> argv;
  std::size_t at = 0;
  while (at < all.size()) {
    auto end = all.find('\0', at);
    if (end == std::string::npos) end = all.size();
    argv.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  if (!argv.empty()) start.args.assign(argv.begin() + 1, argv.end());
  return start;
}

}  // namespace

void remember_program_start() {
  std::lock_guard lock(start_mu);
  if (!recorded_start) recorded_start = read_program_start();
}

Result<void> restart_self() {
  remember_program_start();
  ProgramStart start;
  {
    std::lock_guard lock(start_mu);
    start = *recorded_start;
  }
  const std::string path = start.path.empty() ? "/proc/self/exe" : start.path;
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (auto& a : start.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(path.c_str(), argv.data());
  return Error{std::strerror(errno)};
}

}  // namespace nestora::platform
