// Sidecars on Windows: each child runs in a job object of its own that kills everything in it
// when its last handle closes, which is what takes the whole tree down with the shell, however
// the shell ends. Output comes through named pipes read with overlapped I/O, so the reader
// can tell "the child has ended" from "someone still holds the pipe" without blocking. The
// start (command line, environment, pipes, job) is launch_win.cpp's part.
#include <windows.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/buffered_events.h"
#include "platform/process.h"
#include "platform/truncating_line_splitter.h"
#include "platform/windows/launch_win.h"
#include "platform/windows/win_text.h"

namespace nestora::platform {
namespace {

using win::close_handle;
using win::kKilledExitCode;
using win::Owned;

constexpr DWORD kReadChunk = 64 * 1024;
constexpr DWORD kTaskkillLimitMs = 30'000;
// How long the job's processes get to be gone after they were told to end.
constexpr auto kJobEmptyLimit = std::chrono::seconds(5);

// The system's texts in the user's language, as everywhere in the sidecars' errors.
std::string os_text(DWORD err) { return win::error_text(err, win::TextLanguage::User); }
std::string last_error_text() { return win::last_error_text(win::TextLanguage::User); }

// Processes still in the job, or -1 when that cannot be asked.
long active_processes(HANDLE job) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
  if (!::QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info, nullptr)) return -1;
  return static_cast<long>(info.ActiveProcesses);
}

// Waits (bounded) until the job has no process left; the number left when it gives up.
long wait_job_empty(HANDLE job, HANDLE process, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    long left = active_processes(job);
    if (left < 0) {
      // Cannot count the job: the child itself is what can still be waited for.
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      return ::WaitForSingleObject(process, static_cast<DWORD>(std::max<long long>(ms.count(), 0))) == WAIT_OBJECT_0
                 ? 0
                 : 1;
    }
    if (left == 0 || std::chrono::steady_clock::now() >= deadline) return left;
    ::Sleep(10);
  }
}

class WinChild final : public ChildHandle {
 public:
  WinChild(DWORD pid, HANDLE process, HANDLE job, HANDLE stdin_pipe)
      : pid_(pid), process_(process), job_(job), stdin_(stdin_pipe) {}

  ~WinChild() override {
    close_handle(stdin_);
    close_handle(process_);
    if (active_processes(job_) == 0) {
      close_handle(job_);  // nothing left in it
    } else {
      // Dropping the handle must not stop the child, and closing the job would: the handle
      // stays open, deliberately unowned, for the rest of the shell's life, and its closing
      // when the shell ends is what takes the tree down then.
      job_ = nullptr;
    }
  }

  std::uint32_t pid() const override { return pid_; }

  Result<void> kill() override {
    if (!::TerminateJobObject(job_, kKilledExitCode)) return Error{"kill: TerminateJobObject: " + last_error_text()};
    long left = wait_job_empty(job_, process_, kJobEmptyLimit);
    if (left != 0) {
      return Error{"kill: " + std::to_string(left) + " processes still running after " +
                   std::to_string(kJobEmptyLimit.count()) + "s"};
    }
    return ok();
  }

  Result<void> write_stdin(std::string_view bytes) override {
    if (stdin_ == nullptr) return Error{"write stdin: closed"};
    while (!bytes.empty()) {
      DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
      DWORD done = 0;
      if (!::WriteFile(stdin_, bytes.data(), chunk, &done, nullptr)) return Error{"write stdin: " + last_error_text()};
      bytes.remove_prefix(done);
    }
    return ok();
  }

  // The process handle held here keeps the pid from being given to another process, so
  // taskkill cannot hit a stranger even when the child has already exited.
  TreeStop stop_tree() override {
    wchar_t dir[MAX_PATH];
    UINT len = ::GetSystemDirectoryW(dir, MAX_PATH);
    if (len == 0 || len >= MAX_PATH)
      return {TreeStop::Outcome::NotStarted, "GetSystemDirectoryW: " + last_error_text()};
    const std::wstring exe = std::wstring(dir, len) + L"\\taskkill.exe";
    std::wstring line = L"\"" + exe + L"\" /F /T /PID " + std::to_wstring(pid_);

    SECURITY_ATTRIBUTES sa = win::inheritable();
    Owned nul(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                            OPEN_EXISTING, 0, nullptr));
    if (!nul.valid()) return {TreeStop::Outcome::NotStarted, "open NUL: " + last_error_text()};
    win::InheritList inherit({nul.h});
    auto attrs = inherit.build();
    if (!attrs) return {TreeStop::Outcome::NotStarted, attrs.error_text()};

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = si.StartupInfo.hStdOutput = si.StartupInfo.hStdError = nul.h;
    si.lpAttributeList = *attrs;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE,
                          EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW, nullptr, nullptr, &si.StartupInfo, &pi)) {
      return {TreeStop::Outcome::NotStarted, "CreateProcessW " + win::narrow(exe) + ": " + last_error_text()};
    }
    Owned process(pi.hProcess), thread(pi.hThread);
    nul = Owned();  // the child has its copy
    if (::WaitForSingleObject(process.h, kTaskkillLimitMs) != WAIT_OBJECT_0) {
      ::TerminateProcess(process.h, kKilledExitCode);
      ::WaitForSingleObject(process.h, 1000);
      return {TreeStop::Outcome::Failed,
              "taskkill did not finish within " + std::to_string(kTaskkillLimitMs / 1000) + "s"};
    }
    DWORD code = 0;
    if (!::GetExitCodeProcess(process.h, &code)) return {TreeStop::Outcome::Failed, "exit code: " + last_error_text()};
    if (code != 0) return {TreeStop::Outcome::Failed, "exit code: " + std::to_string(code)};
    // taskkill follows parent links only; a process whose parent had already gone is still
    // in the job, and ends with it.
    if (wait_job_empty(job_, process_, std::chrono::milliseconds(500)) != 0) {
      ::TerminateJobObject(job_, kKilledExitCode);
      wait_job_empty(job_, process_, kJobEmptyLimit);
    }
    return {TreeStop::Outcome::Succeeded, {}};
  }

 private:
  DWORD pid_;
  HANDLE process_;
  HANDLE job_;
  HANDLE stdin_;
};

// Reads a pipe until every writer has closed it, throwing the bytes away: processes the
// sidecar left behind may still write to its pipes and must never block on them.
void discard_until_closed(HANDLE pipe) {
  auto run = [pipe] {
    HANDLE h = pipe;
    Owned event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::unique_ptr<char[]> scratch(new char[16 * 1024]);
    while (event.valid()) {
      OVERLAPPED ov{};
      ov.hEvent = event.h;
      DWORD got = 0;
      if (!::ReadFile(h, scratch.get(), 16 * 1024, nullptr, &ov) && ::GetLastError() != ERROR_IO_PENDING) break;
      if (!::GetOverlappedResult(h, &ov, &got, TRUE)) break;
    }
    close_handle(h);
  };
  try {
    std::thread(run).detach();
  } catch (...) {
    HANDLE h = pipe;
    close_handle(h);
  }
}

class WinEvents final : public BufferedEventChannel {
 public:
  WinEvents(HANDLE process, HANDLE out, HANDLE err)
      : process_(process),
        streams_{Stream(out, OutputEvent::Kind::Stdout, "stdout"), Stream(err, OutputEvent::Kind::Stderr, "stderr")} {}

  ~WinEvents() override {
    for (auto& s : streams_) {
      settle(s);
      if (s.pipe != nullptr) discard_until_closed(std::exchange(s.pipe, nullptr));
      close_handle(s.event);
    }
    close_handle(process_);
  }

 private:
  struct Stream {
    Stream(HANDLE h, OutputEvent::Kind kind, const char* n)
        : pipe(h),
          event(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          lines(kind),
          name(n),
          buf(new char[kReadChunk]) {}
    HANDLE pipe;
    HANDLE event;
    OVERLAPPED ov{};
    bool pending = false;
    DWORD got = 0;  // bytes of the last completed read
    TruncatingLineSplitter lines;
    const char* name;
    std::unique_ptr<char[]> buf;
  };

  void fail(Stream& s, DWORD err) {
    if (err != ERROR_BROKEN_PIPE && err != ERROR_OPERATION_ABORTED) {
      OutputEvent ev;
      ev.kind = OutputEvent::Kind::Error;
      ev.data = std::string("read ") + s.name + ": " + os_text(err);
      ready_.add(std::move(ev));
    }
    s.lines.finish(ready_);
    close_handle(s.pipe);
  }

  // Starts a read; a read that completes at once is taken in at once. False when the stream
  // has ended.
  bool start_read(Stream& s) {
    s.ov = OVERLAPPED{};
    s.ov.hEvent = s.event;
    if (!::ReadFile(s.pipe, s.buf.get(), kReadChunk, nullptr, &s.ov)) {
      DWORD err = ::GetLastError();
      if (err != ERROR_IO_PENDING) {
        fail(s, err);
        return false;
      }
    }
    s.pending = true;
    return true;
  }

  // Takes in a completed read. False when it has not completed yet (`wait` false) or the
  // stream has ended.
  bool complete(Stream& s, bool wait) {
    DWORD got = 0;
    if (!::GetOverlappedResult(s.pipe, &s.ov, &got, wait ? TRUE : FALSE)) {
      DWORD err = ::GetLastError();
      if (err == ERROR_IO_INCOMPLETE) return false;
      s.pending = false;
      if (err == ERROR_OPERATION_ABORTED) return false;
      fail(s, err);
      return false;
    }
    s.pending = false;
    s.got = got;
    s.lines.feed(s.buf.get(), got, ready_);
    return true;
  }

  // Leaves no read in flight: one that already has its bytes keeps them.
  void settle(Stream& s) {
    if (s.pipe == nullptr || !s.pending) return;
    ::CancelIoEx(s.pipe, &s.ov);
    complete(s, true);
  }

  // The child has ended: take what it wrote before it went (and no more, in case processes
  // it left behind keep writing), then report the end. `wait_error`: why the end could not
  // be waited for.
  void finish(std::optional<std::string> wait_error = std::nullopt) {
    for (auto& s : streams_) {
      settle(s);
      if (s.pipe == nullptr) continue;
      DWORD avail = 0;
      bool broken = false;
      if (!::PeekNamedPipe(s.pipe, nullptr, 0, nullptr, &avail, nullptr)) {
        broken = true;
        avail = 0;
      }
      while (avail > 0 && s.pipe != nullptr) {
        if (!start_read(s) || !complete(s, true) || s.got == 0) break;
        avail -= std::min(avail, s.got);
      }
      if (s.pipe == nullptr) continue;
      // Hung up with nothing left: every writer is gone. Otherwise descendants still hold
      // the pipe; the unfinished line is delivered all the same.
      if (!broken && !::PeekNamedPipe(s.pipe, nullptr, 0, nullptr, nullptr, nullptr)) broken = true;
      s.lines.finish(ready_);
      if (broken) {
        close_handle(s.pipe);
      } else {
        discard_until_closed(std::exchange(s.pipe, nullptr));
      }
    }
    OutputEvent ev;
    ev.kind = OutputEvent::Kind::Terminated;
    DWORD code = 0;
    if (!wait_error && !::GetExitCodeProcess(process_, &code))
      wait_error = "wait: GetExitCodeProcess: " + last_error_text();
    if (wait_error) {
      OutputEvent err;
      err.kind = OutputEvent::Kind::Error;
      err.data = std::move(*wait_error);
      ready_.add(std::move(err));
    } else {
      ev.code = static_cast<int>(code);
    }
    ready_.add(std::move(ev));
    finished_ = true;
  }

  void pump() override {
    for (auto& s : streams_) {
      if (s.pipe == nullptr || s.pending) continue;
      if (!start_read(s)) return;  // its end is news
    }
    // The child's end comes first: a descendant that keeps writing must not hide it.
    HANDLE waits[3];
    Stream* which[3] = {nullptr, nullptr, nullptr};
    DWORD n = 0;
    waits[n++] = process_;
    for (auto& s : streams_) {
      if (s.pipe == nullptr) continue;
      which[n] = &s;
      waits[n++] = s.event;
    }
    DWORD r = ::WaitForMultipleObjects(n, waits, FALSE, INFINITE);
    if (r == WAIT_OBJECT_0) {
      finish();
      return;
    }
    if (r > WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + n) {
      complete(*which[r - WAIT_OBJECT_0], false);
      return;
    }
    // Nothing can watch the child any more: what it wrote so far is delivered, and the end
    // without an exit code says that its exit went unseen.
    finish("wait: " + last_error_text());
  }

  HANDLE process_;
  std::array<Stream, 2> streams_;
};

}  // namespace

TreeStopMechanism tree_stop_mechanism() { return TreeStopMechanism::Taskkill; }

namespace win {

std::unique_ptr<ChildHandle> make_child(DWORD pid, HANDLE process, HANDLE job, HANDLE stdin_pipe) {
  return std::make_unique<WinChild>(pid, process, job, stdin_pipe);
}

std::shared_ptr<EventChannel> make_events(HANDLE watch, HANDLE out, HANDLE err) {
  return std::make_shared<WinEvents>(watch, out, err);
}

}  // namespace win

}  // namespace nestora::platform
