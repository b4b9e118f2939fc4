// Start-up and exit services on Windows: the system random generator, the profile known
// folder, console control events, the system opener and restarting the program.
#include <winsock2.h>
#include <windows.h>
// windows.h first: these need its types.
#include <bcrypt.h>
#include <knownfolders.h>
#include <malloc.h>
#include <iphlpapi.h>
#include <shellapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <atomic>
#include <climits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/os.h"
#include "platform/target.h"
#include "platform/windows/interrupts_win.h"
#include "platform/windows/win_text.h"

namespace nestora::platform {

Result<void> os_random(std::span<unsigned char> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ULONG n = static_cast<ULONG>(std::min<std::size_t>(out.size() - filled, ULONG_MAX));
    const NTSTATUS status = ::BCryptGenRandom(nullptr, out.data() + filled, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) return Error{"BCryptGenRandom: status " + std::to_string(static_cast<unsigned long>(status))};
    filled += n;
  }
  return ok();
}

std::optional<std::filesystem::path> user_profile_folder() {
  PWSTR raw = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_Profile, KF_FLAG_DEFAULT, nullptr, &raw);
  std::optional<std::filesystem::path> folder;
  if (SUCCEEDED(hr) && raw != nullptr && *raw != L'\0') folder = std::filesystem::path(raw);
  ::CoTaskMemFree(raw);
  return folder;
}

std::optional<std::string> environment_utf8(const std::string& name) {
  const std::wstring wide_name = win::widen(name);
  std::wstring value(256, L'\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    if (n < value.size()) {
      value.resize(n);
      if (value.empty()) return std::string();
      // Strict: a lone surrogate is not text, and a lossy copy would name another file.
      const int bytes = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, value.data(), static_cast<int>(n),
                                              nullptr, 0, nullptr, nullptr);
      if (bytes <= 0) return std::nullopt;
      return win::narrow(value);
    }
    value.assign(n, L'\0');  // grown meanwhile: n is the size it needs now
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- console control events
//
// Windows calls the control handler on a thread of its own. The handler hands the event to
// the waiter and, for a closing console, keeps that thread busy: returning would let Windows
// end the process before the ordered exit has stopped the backend. The process ends when
// main returns, which ends the handler's wait too.
namespace {

std::atomic<int> pending_event{-1};
HANDLE interrupt_event = nullptr;  // manual-reset; set while an interrupt is pending
std::once_flag interrupt_once;

constexpr DWORD kCloseGraceMs = 20000;

BOOL WINAPI on_console_event(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT: break;
    default: return FALSE;  // sign-out and shutdown reach a console program only as a service
  }
  int expected = -1;
  pending_event.compare_exchange_strong(expected, static_cast<int>(type));
  if (interrupt_event != nullptr) ::SetEvent(interrupt_event);
  if (type == CTRL_CLOSE_EVENT) ::Sleep(kCloseGraceMs);
  return TRUE;
}

void install_handler() {
  std::call_once(interrupt_once, [] {
    interrupt_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ::SetConsoleCtrlHandler(&on_console_event, TRUE);
  });
}

// Not a console event: the desktop's sign-out message, handed over the same way.
constexpr int kSessionEndEvent = 0x1000;

Interrupt interrupt_of(int type) {
  switch (type) {
    case CTRL_C_EVENT: return Interrupt::CtrlC;
    case CTRL_BREAK_EVENT: return Interrupt::Terminate;
    case kSessionEndEvent: return Interrupt::SessionEnd;
    default: return Interrupt::HangUp;
  }
}

}  // namespace

void prepare_interrupts() { install_handler(); }

void deliver_session_end() {
  install_handler();
  int expected = -1;
  pending_event.compare_exchange_strong(expected, kSessionEndEvent);
  if (interrupt_event != nullptr) ::SetEvent(interrupt_event);
}

std::string interrupt_name(Interrupt which) {
  switch (which) {
    case Interrupt::CtrlC: return "CTRL_C_EVENT";
    case Interrupt::Terminate: return "CTRL_BREAK_EVENT";
    case Interrupt::HangUp: return "CTRL_CLOSE_EVENT";
    case Interrupt::SessionEnd: return "WM_ENDSESSION";
  }
  return "console event";
}

struct InterruptWaiter::Impl {};

Result<InterruptWaiter> InterruptWaiter::open() {
  install_handler();
  if (interrupt_event == nullptr) return Error{"CreateEventW: " + win::last_error_text()};
  return InterruptWaiter(std::make_unique<Impl>());
}

InterruptWaiter::InterruptWaiter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
InterruptWaiter::InterruptWaiter(InterruptWaiter&& other) noexcept = default;
InterruptWaiter::~InterruptWaiter() = default;

std::optional<Interrupt> InterruptWaiter::wait(std::stop_token stop) {
  if (!impl_) return std::nullopt;
  HANDLE wake = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (wake == nullptr) return std::nullopt;
  std::optional<Interrupt> result;
  {
    std::stop_callback on_stop(stop, [wake] { ::SetEvent(wake); });
    const HANDLE handles[2] = {interrupt_event, wake};
    while (!stop.stop_requested()) {
      const DWORD r = ::WaitForMultipleObjects(2, handles, FALSE, INFINITE);
      if (r == WAIT_OBJECT_0) {
        const int type = pending_event.exchange(-1);
        ::ResetEvent(interrupt_event);
        if (type < 0) continue;
        result = interrupt_of(type);
        break;
      }
      break;  // stopped, or the wait failed
    }
  }
  ::CloseHandle(wake);
  return result;
}

// ---------------------------------------------------------------- the system opener

Result<std::optional<std::string>> open_with_system(const std::string& url, std::chrono::milliseconds) {
  const std::wstring wide = win::widen(url);
  // Values up to 32 are errors (the function predates GetLastError's use for this).
  const auto rc =
      reinterpret_cast<INT_PTR>(::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (rc <= 32) {
    const DWORD err = ::GetLastError();
    return Error{"ShellExecuteW: " + win::error_text(err != 0 ? err : static_cast<DWORD>(rc))};
  }
  return std::optional<std::string>("ShellExecuteW");
}

void release_unused_memory() { ::_heapmin(); }

void prepare_memory() {}

// ---------------------------------------------------------------- who listens on a loopback port

namespace {

// The user a process runs as: the SID of its token, as text, and its account name when the
// system names it. An error carries the Windows error code: ERROR_ACCESS_DENIED for a process
// of another account (its token is not ours to read).
struct ProcessUser {
  std::string sid;
  std::string account;
};

Result<ProcessUser> process_user(DWORD pid, DWORD* code) {
  *code = 0;
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) {
    *code = ::GetLastError();
    return Error{"OpenProcess: " + win::error_text(*code)};
  }
  HANDLE token = nullptr;
  const bool opened = ::OpenProcessToken(process, TOKEN_QUERY, &token);
  if (!opened) *code = ::GetLastError();
  ::CloseHandle(process);
  if (!opened) return Error{"OpenProcessToken: " + win::error_text(*code)};
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size ? size : 1);
  ProcessUser user;
  if (::GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
    PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
    LPWSTR text = nullptr;
    if (::ConvertSidToStringSidW(sid, &text)) {
      user.sid = win::narrow(text);
      ::LocalFree(text);
    }
    wchar_t name[256], domain[256];
    DWORD name_len = 256, domain_len = 256;
    SID_NAME_USE use;
    if (::LookupAccountSidW(nullptr, sid, name, &name_len, domain, &domain_len, &use)) user.account = win::narrow(name);
  } else {
    *code = ::GetLastError();
  }
  ::CloseHandle(token);
  if (user.sid.empty()) return Error{"GetTokenInformation: " + win::error_text(*code)};
  return user;
}

}  // namespace

Result<PortListener> loopback_port_listener(std::uint16_t port) {
  // The IPv4 table is enough: the services are called on 127.0.0.1.
  std::vector<unsigned char> buf;
  DWORD size = 0;
  DWORD rc = ERROR_INSUFFICIENT_BUFFER;
  for (int attempt = 0; attempt < 4 && rc == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    buf.resize(size ? size : sizeof(MIB_TCPTABLE_OWNER_PID));
    size = static_cast<DWORD>(buf.size());
    rc = ::GetExtendedTcpTable(buf.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0);
  }
  if (rc != NO_ERROR) return Error{"GetExtendedTcpTable: " + win::error_text(rc)};
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = table->table[i];
    if (ntohs(static_cast<u_short>(row.dwLocalPort)) != port) continue;
    const unsigned long addr = ntohl(row.dwLocalAddr);
    if (addr != 0 && (addr >> 24) != 127) continue;
    PortListener listener;
    listener.found = true;
    const DWORD self = ::GetCurrentProcessId();
    if (row.dwOwningPid == self) return listener;
    // Pid 0 names no process (Wine reports every listener so): the owner is not known.
    if (row.dwOwningPid == 0) return Error{"the owner of 127.0.0.1:" + std::to_string(port) + " is not known"};
    DWORD code = 0;
    auto theirs = process_user(row.dwOwningPid, &code);
    if (!theirs) {
      // A process whose token this user may not read runs as another account.
      if (code != ERROR_ACCESS_DENIED) return theirs.error();
      listener.same_user = false;
      return listener;
    }
    auto ours = process_user(self, &code);
    if (!ours) return ours.error();
    listener.same_user = theirs->sid == ours->sid;
    if (!listener.same_user) listener.account = theirs->account;
    return listener;
  }
  return PortListener{};
}

}  // namespace nestora::platform
