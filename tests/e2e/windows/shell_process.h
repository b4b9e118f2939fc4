// The shell program under test with its standard input and output (standard error merged in)
// on pipes, for the end-to-end tests on Windows.
#pragma once

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace nestora::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A Win32 handle, closed when it goes.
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

// The program, killed at the end of the test when it still runs.
class ShellProcess {
 public:
  // Starts `program`; it inherits this process's environment, with NO_COLOR set.
  explicit ShellProcess(const fs::path& program = fs::path(NESTORA_TEST_BIN_DIR) / "nestora-desktop.exe") {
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
      throw std::runtime_error("CreateProcessW " + program.string() + ": error " + std::to_string(::GetLastError()));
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

// The process ids named by "(pid N)" in the lines of `text` that contain `marker`.
inline std::vector<DWORD> pids_after(const std::string& text, const std::string& marker) {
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

// Today's date in UTC as the shell's daily log file names it: YYYY-MM-DD.
inline std::string utc_date() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_s(&tm, &now);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// Whether the process `pid` has ended, or ends within `limit`.
inline bool process_gone(DWORD pid, std::chrono::milliseconds limit) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (h == nullptr) return true;
  const bool gone = ::WaitForSingleObject(h, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
  ::CloseHandle(h);
  return gone;
}

}  // namespace nestora::test
