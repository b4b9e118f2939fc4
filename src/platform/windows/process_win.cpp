// Sidecars on Windows: each child runs in a job object of its own that kills everything in it
// when its last handle closes, which is what takes the whole tree down with the shell, however
// the shell ends. Output comes through named pipes read with overlapped I/O, so the reader
// can tell "the child has ended" from "someone still holds the pipe" without blocking.
#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cwchar>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/line_splitter.h"
#include "platform/process.h"

namespace nestora::platform {
namespace {

constexpr DWORD kReadChunk = 64 * 1024;
constexpr DWORD kPipeBuffer = 1024 * 1024;
constexpr DWORD kTaskkillLimitMs = 30'000;
// How long the job's processes get to be gone after they were told to end.
constexpr auto kJobEmptyLimit = std::chrono::seconds(5);
// The code the processes of a job that is ended from here exit with (taskkill /F uses the same).
constexpr UINT kKilledExitCode = 1;

// Strict: a command whose text is not UTF-8 is refused rather than started with garbage.
bool to_wide_strict(std::string_view s, std::wstring& out) {
  out.clear();
  if (s.empty()) return true;
  int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return false;
  out.assign(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), out.data(), n);
  return true;
}

std::string to_utf8(std::wstring_view s) {
  if (s.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string os_text(DWORD err) {
  wchar_t* buf = nullptr;
  DWORD n =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, err, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text(buf != nullptr ? buf : L"", n);
  if (buf != nullptr) ::LocalFree(buf);
  while (!text.empty() &&
         (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' || text.back() == L'.')) {
    text.pop_back();
  }
  if (text.empty()) return "error " + std::to_string(err);
  return to_utf8(text);
}

std::string last_error_text() { return os_text(::GetLastError()); }

void close_handle(HANDLE& h) {
  if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  h = nullptr;
}

// Owns one handle; the many early returns of a spawn then leak nothing.
struct Owned {
  HANDLE h = nullptr;
  Owned() = default;
  explicit Owned(HANDLE v) : h(v) {}
  Owned(Owned&& o) noexcept : h(o.release()) {}
  Owned& operator=(Owned&& o) noexcept {
    if (this != &o) {
      close_handle(h);
      h = o.release();
    }
    return *this;
  }
  ~Owned() { close_handle(h); }
  HANDLE release() { return std::exchange(h, nullptr); }
  bool valid() const { return h != nullptr && h != INVALID_HANDLE_VALUE; }
};

// One argument as CommandLineToArgvW and the C runtime read it back: backslashes count as
// escapes only in front of a quote, so only those (and the ones before the closing quote)
// are doubled.
std::wstring quote_arg(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++backslashes;
      ++i;
    }
    if (i == arg.size()) {
      out.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    out.push_back(arg[i]);
  }
  out.push_back(L'"');
  return out;
}

bool same_name(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// The name of an environment entry; the drive entries ("=C:=C:\dir") start with '='.
std::wstring_view env_name(std::wstring_view entry) {
  std::size_t eq = entry.find(L'=', 1);
  return entry.substr(0, eq == std::wstring_view::npos ? entry.size() : eq);
}

Result<std::wstring> environment_block(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::wstring> entries;
  if (wchar_t* block = ::GetEnvironmentStringsW(); block != nullptr) {
    for (const wchar_t* p = block; *p != L'\0'; p += std::wcslen(p) + 1) entries.emplace_back(p);
    ::FreeEnvironmentStringsW(block);
  }
  for (const auto& [k, v] : extra) {
    std::wstring name, value;
    if (k.empty() || k.find_first_of(std::string_view("=\0", 2)) != std::string::npos || !to_wide_strict(k, name)) {
      return Error{"environment variable name is invalid: \"" + std::string(k.c_str()) + "\""};
    }
    if (v.find('\0') != std::string::npos || !to_wide_strict(v, value)) {
      return Error{"environment variable " + k + ": the value is not valid UTF-8 or holds a NUL"};
    }
    std::wstring entry = name + L"=" + value;
    auto same = std::find_if(entries.begin(), entries.end(),
                             [&](const std::wstring& e) { return same_name(env_name(e), name); });
    if (same != entries.end()) {
      *same = std::move(entry);
    } else {
      entries.push_back(std::move(entry));
    }
  }
  // Windows keeps the block sorted by name, case-insensitively; some programs rely on it.
  std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    std::wstring_view na = env_name(a), nb = env_name(b);
    return ::CompareStringOrdinal(na.data(), static_cast<int>(na.size()), nb.data(), static_cast<int>(nb.size()),
                                  TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const auto& e : entries) {
    block += e;
    block.push_back(L'\0');
  }
  if (entries.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// A process attribute list that lets the child inherit exactly `handles` and nothing else the
// shell happens to have marked inheritable (another thread may be starting a process too).
class InheritList {
 public:
  explicit InheritList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {}
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;
  ~InheritList() {
    if (ready_) ::DeleteProcThreadAttributeList(list());
  }

  Result<LPPROC_THREAD_ATTRIBUTE_LIST> build() {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.reset(new char[size]);
    if (!::InitializeProcThreadAttributeList(list(), 1, 0, &size)) {
      return Error{"InitializeProcThreadAttributeList: " + last_error_text()};
    }
    ready_ = true;
    if (!::UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return Error{"UpdateProcThreadAttribute: " + last_error_text()};
    }
    return list();
  }

 private:
  LPPROC_THREAD_ATTRIBUTE_LIST list() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get()); }
  std::vector<HANDLE> handles_;
  std::unique_ptr<char[]> storage_;
  bool ready_ = false;
};

SECURITY_ATTRIBUTES inheritable() {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  return sa;
}

// One pipe: the shell's end (overlapped for the output pipes, so reads can be waited on and
// cancelled) and the child's end, inheritable and synchronous as programs expect.
struct Pipe {
  Owned ours, theirs;
};

Result<Pipe> make_pipe(bool child_writes, const char* what) {
  static std::atomic<unsigned> counter{0};
  const std::wstring name = L"\\\\.\\pipe\\nestora-sidecar-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(counter.fetch_add(1)) + L"-" + std::to_wstring(::GetTickCount64());
  Pipe p;
  const DWORD access = child_writes ? (PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED) : PIPE_ACCESS_OUTBOUND;
  p.ours.h = ::CreateNamedPipeW(name.c_str(), access | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                child_writes ? 0 : kPipeBuffer, child_writes ? kPipeBuffer : 0, 0, nullptr);
  if (!p.ours.valid()) return Error{std::string("create ") + what + " pipe: " + last_error_text()};
  SECURITY_ATTRIBUTES sa = inheritable();
  p.theirs.h =
      ::CreateFileW(name.c_str(), child_writes ? GENERIC_WRITE : GENERIC_READ, 0, &sa, OPEN_EXISTING, 0, nullptr);
  if (!p.theirs.valid()) return Error{std::string("open ") + what + " pipe: " + last_error_text()};
  return p;
}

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

    SECURITY_ATTRIBUTES sa = inheritable();
    Owned nul(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                            OPEN_EXISTING, 0, nullptr));
    if (!nul.valid()) return {TreeStop::Outcome::NotStarted, "open NUL: " + last_error_text()};
    InheritList inherit({nul.h});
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
      return {TreeStop::Outcome::NotStarted, "CreateProcessW " + to_utf8(exe) + ": " + last_error_text()};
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
    std::unique_ptr<char[]> sink(new char[16 * 1024]);
    while (event.valid()) {
      OVERLAPPED ov{};
      ov.hEvent = event.h;
      DWORD got = 0;
      if (!::ReadFile(h, sink.get(), 16 * 1024, nullptr, &ov) && ::GetLastError() != ERROR_IO_PENDING) break;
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

class WinEvents final : public EventChannel {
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

  std::optional<OutputEvent> next() override {
    for (;;) {
      if (head_ < ready_.size()) {
        OutputEvent ev = ready_.event(ready_.entries()[head_++]);
        if (head_ == ready_.size()) {
          ready_.clear();
          head_ = 0;
        }
        return ev;
      }
      if (finished_) return std::nullopt;
      pump();
    }
  }

  bool next_batch(OutputBatch& out) override {
    out.clear();
    for (;;) {
      if (head_ < ready_.size()) {
        if (head_ == 0) {
          out.swap(ready_);  // and the caller's emptied buffers are filled next
        } else {
          for (std::size_t i = head_; i < ready_.size(); ++i) out.add(ready_.event(ready_.entries()[i]));
        }
        ready_.clear();
        head_ = 0;
        return true;
      }
      if (finished_) return false;
      pump();
    }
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
    LineSplitter lines;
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

  void pump() {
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
  OutputBatch ready_;  // events not handed out yet, from entry head_ on
  std::size_t head_ = 0;
  bool finished_ = false;
};

}  // namespace

const TreeStopTexts& tree_stop_texts() {
  static const TreeStopTexts texts{
      "shutdown_supervisor: taskkill /T succeeded",
      "taskkill /T failed to spawn — falling back to child.kill()",
      "taskkill /T returned non-zero — falling back to child.kill()",
  };
  return texts;
}

Result<Sidecar> spawn_sidecar(const SidecarCommand& cmd) {
  const std::wstring program = cmd.program.wstring();
  const std::string shown = to_utf8(program);
  if (program.empty()) return Error{"CreateProcessW: no program given"};
  // argv[0] is read up to the next quote with no escapes; a path cannot hold a quote.
  std::wstring line = L"\"" + program + L"\"";
  for (std::size_t i = 0; i < cmd.args.size(); ++i) {
    const std::string& a = cmd.args[i];
    std::wstring wide;
    if (a.find('\0') != std::string::npos || !to_wide_strict(a, wide)) {
      return Error{"command line for " + shown + ": argument " + std::to_string(i + 1) +
                   " is not valid UTF-8 or holds a NUL"};
    }
    line += L" " + quote_arg(wide);
  }
  NESTORA_TRY(env, environment_block(cmd.env));

  NESTORA_TRY(in, make_pipe(false, "stdin"));
  NESTORA_TRY(out, make_pipe(true, "stdout"));
  NESTORA_TRY(err, make_pipe(true, "stderr"));

  // Made before the child exists, so nothing starts that could not be put in it.
  Owned job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) return Error{"CreateJobObjectW: " + last_error_text()};
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    return Error{"SetInformationJobObject: " + last_error_text()};
  }

  InheritList inherit({in->theirs.h, out->theirs.h, err->theirs.h});
  NESTORA_TRY(attrs, inherit.build());
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in->theirs.h;
  si.StartupInfo.hStdOutput = out->theirs.h;
  si.StartupInfo.hStdError = err->theirs.h;
  si.lpAttributeList = *attrs;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                        EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT,
                        env->data(), nullptr, &si.StartupInfo, &pi)) {
    return Error{"CreateProcessW " + shown + ": " + last_error_text()};
  }
  Owned process(pi.hProcess), thread(pi.hThread);
  in->theirs = Owned();
  out->theirs = Owned();
  err->theirs = Owned();

  if (!::AssignProcessToJobObject(job.h, process.h)) {
    std::string why = last_error_text();
    ::TerminateProcess(process.h, kKilledExitCode);
    return Error{"AssignProcessToJobObject: " + why};
  }
  if (::ResumeThread(thread.h) == static_cast<DWORD>(-1)) {
    std::string why = last_error_text();
    ::TerminateJobObject(job.h, kKilledExitCode);
    return Error{"ResumeThread: " + why};
  }

  HANDLE watch = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), process.h, ::GetCurrentProcess(), &watch, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    std::string why = last_error_text();
    ::TerminateJobObject(job.h, kKilledExitCode);
    return Error{"DuplicateHandle: " + why};
  }
  Sidecar sidecar;
  sidecar.child = std::make_unique<WinChild>(pi.dwProcessId, process.release(), job.release(), in->ours.release());
  sidecar.events = std::make_shared<WinEvents>(watch, out->ours.release(), err->ours.release());
  return sidecar;
}

}  // namespace nestora::platform
