// Starting a sidecar on Windows: its command line and environment block, the pipes to it, and
// the job object it runs in from its first instruction (it is created suspended, put in the
// job, then resumed). Watching and stopping it is process_win.cpp's part.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "platform/windows/launch_win.h"
#include "platform/windows/win_text.h"

namespace nestora::platform {

namespace win {

SECURITY_ATTRIBUTES inheritable() {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  return sa;
}

InheritList::~InheritList() {
  if (ready_) ::DeleteProcThreadAttributeList(list());
}

Result<LPPROC_THREAD_ATTRIBUTE_LIST> InheritList::build() {
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  storage_.reset(new char[size]);
  if (!::InitializeProcThreadAttributeList(list(), 1, 0, &size)) {
    return Error{"InitializeProcThreadAttributeList: " + last_error_text(TextLanguage::User)};
  }
  ready_ = true;
  if (!::UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return Error{"UpdateProcThreadAttribute: " + last_error_text(TextLanguage::User)};
  }
  return list();
}

}  // namespace win

namespace {

using win::Owned;

constexpr DWORD kPipeBuffer = 1024 * 1024;

// The system's texts in the user's language, as everywhere in the sidecars' errors.
std::string last_error_text() { return win::last_error_text(win::TextLanguage::User); }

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

// The shell's environment with the command's variables put in. Strict, like the command line:
// text that is not UTF-8 is refused rather than passed on as garbage.
Result<std::wstring> environment_block(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::wstring> entries;
  if (wchar_t* block = ::GetEnvironmentStringsW(); block != nullptr) {
    for (const wchar_t* p = block; *p != L'\0'; p += std::wcslen(p) + 1) entries.emplace_back(p);
    ::FreeEnvironmentStringsW(block);
  }
  for (const auto& [k, v] : extra) {
    const std::optional<std::wstring> name = win::widen_strict(k);
    if (k.empty() || k.find_first_of(std::string_view("=\0", 2)) != std::string::npos || !name) {
      return Error{"environment variable name is invalid: \"" + std::string(k.c_str()) + "\""};
    }
    const std::optional<std::wstring> value = win::widen_strict(v);
    if (v.find('\0') != std::string::npos || !value) {
      return Error{"environment variable " + k + ": the value is not valid UTF-8 or holds a NUL"};
    }
    std::wstring entry = *name + L"=" + *value;
    auto same = std::find_if(entries.begin(), entries.end(),
                             [&](const std::wstring& e) { return same_name(env_name(e), *name); });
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
  SECURITY_ATTRIBUTES sa = win::inheritable();
  p.theirs.h =
      ::CreateFileW(name.c_str(), child_writes ? GENERIC_WRITE : GENERIC_READ, 0, &sa, OPEN_EXISTING, 0, nullptr);
  if (!p.theirs.valid()) return Error{std::string("open ") + what + " pipe: " + last_error_text()};
  return p;
}

}  // namespace

Result<Sidecar> spawn_sidecar(const SidecarCommand& cmd) {
  const std::wstring program = cmd.program.wstring();
  const std::string shown = win::narrow(program);
  if (program.empty()) return Error{"CreateProcessW: no program given"};
  // argv[0] is read up to the next quote with no escapes; a path cannot hold a quote.
  std::wstring line = L"\"" + program + L"\"";
  for (std::size_t i = 0; i < cmd.args.size(); ++i) {
    const std::string& a = cmd.args[i];
    // Strict: a command whose text is not UTF-8 is refused rather than started with garbage.
    const std::optional<std::wstring> wide = win::widen_strict(a);
    if (a.find('\0') != std::string::npos || !wide) {
      return Error{"command line for " + shown + ": argument " + std::to_string(i + 1) +
                   " is not valid UTF-8 or holds a NUL"};
    }
    line += L" " + quote_arg(*wide);
  }
  std::wstring env = NESTORA_TRY(environment_block(cmd.env));

  Pipe in = NESTORA_TRY(make_pipe(false, "stdin"));
  Pipe out = NESTORA_TRY(make_pipe(true, "stdout"));
  Pipe err = NESTORA_TRY(make_pipe(true, "stderr"));

  // Made before the child exists, so nothing starts that could not be put in it.
  Owned job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) return Error{"CreateJobObjectW: " + last_error_text()};
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    return Error{"SetInformationJobObject: " + last_error_text()};
  }

  win::InheritList inherit({in.theirs.h, out.theirs.h, err.theirs.h});
  const LPPROC_THREAD_ATTRIBUTE_LIST attrs = NESTORA_TRY(inherit.build());
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in.theirs.h;
  si.StartupInfo.hStdOutput = out.theirs.h;
  si.StartupInfo.hStdError = err.theirs.h;
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                        EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT,
                        env.data(), nullptr, &si.StartupInfo, &pi)) {
    return Error{"CreateProcessW " + shown + ": " + last_error_text()};
  }
  Owned process(pi.hProcess), thread(pi.hThread);
  in.theirs = Owned();
  out.theirs = Owned();
  err.theirs = Owned();

  if (!::AssignProcessToJobObject(job.h, process.h)) {
    std::string why = last_error_text();
    ::TerminateProcess(process.h, win::kKilledExitCode);
    return Error{"AssignProcessToJobObject: " + why};
  }
  if (::ResumeThread(thread.h) == static_cast<DWORD>(-1)) {
    std::string why = last_error_text();
    ::TerminateJobObject(job.h, win::kKilledExitCode);
    return Error{"ResumeThread: " + why};
  }

  HANDLE watch = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), process.h, ::GetCurrentProcess(), &watch, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    std::string why = last_error_text();
    ::TerminateJobObject(job.h, win::kKilledExitCode);
    return Error{"DuplicateHandle: " + why};
  }
  Sidecar sidecar;
  sidecar.child = win::make_child(pi.dwProcessId, process.release(), job.release(), in.ours.release());
  sidecar.events = win::make_events(watch, out.ours.release(), err.ours.release());
  return sidecar;
}

}  // namespace nestora::platform
