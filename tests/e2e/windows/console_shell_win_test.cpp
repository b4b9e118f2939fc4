// The real shell program on Windows (under Wine in the tests), on the console: it starts the
// supervisor stand-in beside it, relays the stand-in's lines into its log, and on "Quit" stops
// the stand-in's whole process tree and exits with 0.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/os.h"

namespace nestora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE v) : h(v) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset(HANDLE v = nullptr) {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    h = v;
  }
};

// The shell with its standard input and output (standard error merged in) on pipes.
class ShellProcess {
 public:
  ShellProcess() {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE in_read = nullptr, in_write = nullptr, out_read = nullptr, out_write = nullptr;
    if (!::CreatePipe(&in_read, &in_write, &inherit, 0) || !::CreatePipe(&out_read, &out_write, &inherit, 0)) {
      throw std::runtime_error("CreatePipe failed");
    }
    Handle child_in(in_read), child_out(out_write);
    stdin_.reset(in_write);
    stdout_.reset(out_read);
    ::SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);

    const fs::path program = fs::path(NESTORA_TEST_BIN_DIR) / "nestora-desktop.exe";
    std::wstring command = L"\"" + program.wstring() + L"\" --console";
    ::SetEnvironmentVariableW(L"NO_COLOR", L"1");
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = child_in.h;
    si.hStdOutput = child_out.h;
    si.hStdError = child_out.h;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                          &si, &pi)) {
      throw std::runtime_error("CreateProcessW nestora-desktop.exe: error " + std::to_string(::GetLastError()));
    }
    ::CloseHandle(pi.hThread);
    process_.reset(pi.hProcess);
    reader_ = std::thread([this] { read_output(); });
  }

  ~ShellProcess() {
    if (::WaitForSingleObject(process_.h, 0) == WAIT_TIMEOUT) {
      ::TerminateProcess(process_.h, 99);
      ::WaitForSingleObject(process_.h, 10000);
    }
    stdin_.reset();
    // The shell is gone; the reader ends when the last writer of the pipe is.
    if (reader_.joinable()) reader_.join();
  }

  bool wait_for_output(const std::string& text, std::chrono::milliseconds limit = 60s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return output_.find(text) != std::string::npos; });
  }
  std::string output() {
    std::lock_guard lock(mu_);
    return output_;
  }
  void write_stdin(const std::string& text) {
    DWORD written = 0;
    ::WriteFile(stdin_.h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  }
  // The exit code, or -1 when it did not end within the limit.
  long wait_exit(std::chrono::milliseconds limit = 60s) {
    if (::WaitForSingleObject(process_.h, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    ::GetExitCodeProcess(process_.h, &code);
    return static_cast<long>(code);
  }

 private:
  void read_output() {
    char buf[4096];
    DWORD n = 0;
    while (::ReadFile(stdout_.h, buf, sizeof buf, &n, nullptr) && n > 0) {
      {
        std::lock_guard lock(mu_);
        output_.append(buf, n);
      }
      cv_.notify_all();
    }
  }

  Handle stdin_, stdout_, process_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string output_;
};

// The process ids named by "(pid N)" in the lines that contain `marker`.
std::vector<DWORD> pids_after(const std::string& text, const std::string& marker) {
  std::vector<DWORD> pids;
  const std::regex pid_re(R"(\(pid ([0-9]+)\))");
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (line.find(marker) != std::string::npos && std::regex_search(line, m, pid_re)) {
      pids.push_back(static_cast<DWORD>(std::stoul(m[1].str())));
    }
  }
  return pids;
}

bool process_gone(DWORD pid, std::chrono::milliseconds limit) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (h == nullptr) return true;
  const bool gone = ::WaitForSingleObject(h, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
  ::CloseHandle(h);
  return gone;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string utc_date() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_s(&tm, &now);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

TEST(ConsoleShellOnWindows, StartsTheSupervisorRelaysItsLinesAndQuitsLeavingNoProcess) {
  ShellProcess shell;
  ASSERT_TRUE(shell.wait_for_output("Quit ZAV Nestora")) << shell.output();
  ASSERT_TRUE(shell.wait_for_output("stand-in worker running")) << shell.output();
  // The console's own line ends are CR LF; what is left after them must hold no CR.
  const std::string started = std::regex_replace(shell.output(), std::regex("\r\n"), "\n");
  // The stand-in's lines come through the relay as the supervisor's records, CR LF and all.
  EXPECT_NE(started.find("INFO supervisor: relay trust secret received (64 hexadecimal characters)\n"),
            std::string::npos)
      << started;
  EXPECT_NE(started.find("INFO nestora_desktop: spawning supervisor path="), std::string::npos) << started;
  EXPECT_EQ(started.find('\r'), std::string::npos) << "a CR reached the log:\n" << started;
  EXPECT_EQ(started.find("INFO supervisor: \n"), std::string::npos) << "an empty record for a CR LF:\n" << started;
  std::vector<DWORD> tree = pids_after(started, "stand-in supervisor started");
  const auto workers = pids_after(started, "stand-in worker running");
  tree.insert(tree.end(), workers.begin(), workers.end());
  ASSERT_EQ(tree.size(), 2u) << started;

  shell.write_stdin("quit\r\n");
  EXPECT_EQ(shell.wait_exit(), 0) << shell.output();
  for (DWORD pid : tree) EXPECT_TRUE(process_gone(pid, 10s)) << "pid " << pid << " survived\n" << shell.output();

  const std::string out = shell.output();
  EXPECT_NE(out.find("shutdown_supervisor: SIGTERM \xE2\x86\x92 supervisor"), std::string::npos) << out;
  // Windows ends the tree with taskkill /T; Wine's taskkill has no /T, so there the job
  // object's fallback does it.
  const bool by_taskkill = out.find("shutdown_supervisor: taskkill /T succeeded") != std::string::npos;
  const bool by_fallback =
      out.find("taskkill /T returned non-zero \xE2\x80\x94 falling back to child.kill()") != std::string::npos;
  EXPECT_TRUE(by_taskkill || by_fallback) << out;

  const auto profile = platform::user_profile_folder();
  ASSERT_TRUE(profile.has_value());
  const auto log = read_file(*profile / ".zav" / "data" / "nestora" / "desktop" / ("desktop.log." + utc_date()));
  EXPECT_NE(log.find("stand-in supervisor started"), std::string::npos) << log;
  EXPECT_NE(log.find("shutdown_supervisor: SIGTERM"), std::string::npos) << log;
  // The relay trust secret (64 hexadecimal characters) never reaches the log.
  EXPECT_FALSE(std::regex_search(log, std::regex("[0-9a-f]{64}"))) << log;
}

}  // namespace
}  // namespace nestora
