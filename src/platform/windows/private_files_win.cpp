// Files only the user may read, on Windows: folders and files are created with a descriptor
// that grants access to the user alone, and writes that must not be seen half done go through
// a temporary file and one rename.
#include <windows.h>
// windows.h first: these need its types.
#include <sddl.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "core/utf8_path.h"
#include "platform/file_replace.h"
#include "platform/private_files.h"
#include "platform/windows/private_security.h"
#include "platform/windows/win_text.h"

namespace nestora::platform {

namespace fs = std::filesystem;

namespace win {

Result<PrivateSecurity> PrivateSecurity::for_current_user() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return Error{"OpenProcessToken: " + last_error_text()};
  }
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::unique_ptr<unsigned char[]> info(new unsigned char[size > 0 ? size : 1]);
  const BOOL got = ::GetTokenInformation(token, TokenUser, info.get(), size, &size);
  const DWORD token_err = ::GetLastError();
  ::CloseHandle(token);
  if (!got) return Error{"GetTokenInformation: " + error_text(token_err)};
  wchar_t* sid = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(info.get())->User.Sid, &sid)) {
    return Error{"ConvertSidToStringSidW: " + last_error_text()};
  }
  // P: protected (nothing inherited from the parent); OICI: folders pass it on to what they hold.
  const std::wstring sddl = std::wstring(L"D:P(A;OICI;FA;;;") + sid + L")(A;OICI;FA;;;SY)";
  ::LocalFree(sid);
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    return Error{"ConvertStringSecurityDescriptorToSecurityDescriptorW: " + last_error_text()};
  }
  PrivateSecurity security;
  security.descriptor_.reset(sd);
  security.attributes_.nLength = sizeof(SECURITY_ATTRIBUTES);
  security.attributes_.lpSecurityDescriptor = sd;
  security.attributes_.bInheritHandle = FALSE;
  return security;
}

}  // namespace win

namespace {

Error os_error(std::string_view step, DWORD err) { return Error{std::string(step) + ": " + win::error_text(err)}; }

fs::path temporary_beside(const fs::path& path) {
  static std::atomic<unsigned> counter{0};
  return fs::path(path.wstring() + L".tmp-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                  std::to_wstring(counter.fetch_add(1)));
}

Result<void> write_all(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(h, bytes.data(), chunk, &written, nullptr)) return os_error("write", ::GetLastError());
    if (written == 0) return Error{"write: nothing written"};
    bytes.remove_prefix(written);
  }
  return ok();
}

bool is_folder(const fs::path& p) {
  const DWORD attrs = ::GetFileAttributesW(p.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

Result<void> create_private_directories(const fs::path& dir) {
  if (dir.empty()) return ok();
  auto security = win::PrivateSecurity::for_current_user();
  if (!security) return security.error();
  fs::path prefix;
  for (const fs::path& part : dir) {
    prefix /= part;
    // "C:" and "C:\" are where the path starts, not folders to create.
    if (prefix == dir.root_name() || prefix == dir.root_path()) continue;
    if (::CreateDirectoryW(prefix.c_str(), security->attributes())) continue;
    const DWORD err = ::GetLastError();
    if (is_folder(prefix)) continue;  // existing folders are used as they are
    return Error{"create " + path_to_utf8(prefix) + ": " +
                 win::error_text(err == ERROR_ALREADY_EXISTS ? ERROR_DIRECTORY : err)};
  }
  return ok();
}

struct AppendFile::Impl {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Impl() {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};

Result<AppendFile> AppendFile::open(const fs::path& path, bool* not_regular) {
  if (not_regular != nullptr) *not_regular = false;
  auto refuse = [&]() -> Result<AppendFile> {
    if (not_regular != nullptr) *not_regular = true;
    return Error{"not a regular file"};
  };
  auto security = win::PrivateSecurity::for_current_user();
  if (!security) return security.error();
  // FILE_APPEND_DATA alone: every write lands at the end, whoever else appends. The reparse
  // flag opens a link itself rather than what it names, so it is seen and refused below.
  HANDLE h = ::CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, security->attributes(), OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    if (is_folder(path)) return refuse();
    return Error{win::error_text(err)};
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    ::CloseHandle(h);
    return refuse();
  }
  auto impl = std::make_unique<Impl>();
  impl->h = h;
  return AppendFile(std::move(impl));
}

AppendFile::AppendFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AppendFile::AppendFile(AppendFile&& other) noexcept = default;
AppendFile& AppendFile::operator=(AppendFile&& other) noexcept = default;
AppendFile::~AppendFile() = default;

Result<void> AppendFile::write(std::string_view bytes) {
  if (!impl_) return Error{"the file is not open"};
  auto r = write_all(impl_->h, bytes);
  if (!r) return Error{r.error_text().substr(std::string_view("write: ").size())};
  return ok();
}

Result<void> write_private_file_atomically(const fs::path& path, std::string_view bytes) {
  if (auto r = create_private_directories(path.parent_path()); !r) return r;
  auto security = win::PrivateSecurity::for_current_user();
  if (!security) return security.error();
  const fs::path tmp = temporary_beside(path);
  // CREATE_NEW refuses a name planted in advance; the descriptor is set at creation.
  HANDLE h = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, security->attributes(), CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return os_error("create " + path_to_utf8(tmp), ::GetLastError());
  auto fail = [&](Error e) {
    ::CloseHandle(h);
    ::DeleteFileW(tmp.c_str());
    return e;
  };
  if (auto r = write_all(h, bytes); !r) return fail(r.error());
  if (!::FlushFileBuffers(h)) return fail(os_error("flush", ::GetLastError()));
  if (!::CloseHandle(h)) {
    const DWORD err = ::GetLastError();
    ::DeleteFileW(tmp.c_str());
    return os_error("close", err);
  }
  if (auto moved = rename_over_durably(tmp, path); !moved) {
    ::DeleteFileW(tmp.c_str());
    return Error{"rename: " + moved.error_text()};
  }
  return ok();
}

Result<void> point_link(const fs::path& link, const fs::path& target) {
  // A hard link is the same file under a second name: the day's lines show through it as
  // they are written. The new name is made beside it and moved over the old in one step.
  const fs::path temp = link.wstring() + L".new-" + std::to_wstring(::GetCurrentProcessId());
  ::DeleteFileW(temp.c_str());
  if (!::CreateHardLinkW(temp.c_str(), target.c_str(), nullptr)) return Error{"CreateHardLinkW: " + win::last_error_text()};
  if (!::MoveFileExW(temp.c_str(), link.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    const std::string why = win::last_error_text();
    ::DeleteFileW(temp.c_str());
    return Error{"MoveFileExW: " + why};
  }
  // When the link already is that file, the move may do nothing and keep both names (Wine
  // follows POSIX rename there): the temporary name must not stay behind at every start.
  ::DeleteFileW(temp.c_str());
  return ok();
}

}  // namespace nestora::platform
