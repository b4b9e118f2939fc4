// Durable replacement of an executable on Windows: a fresh file written and flushed to the
// disk, then moved over the old one with the move written through before it returns.
#include <windows.h>

#include <string>

#include "platform/file_replace.h"
#include "platform/windows/win_text.h"

namespace nestora::platform {

Result<void> write_new_file_durably(const std::filesystem::path& path, std::string_view bytes,
                                    const std::filesystem::path& /*like*/) {
  // Remove, then create exclusively, so a link planted under the name is never written
  // through. Whether a file may run does not depend on its permissions here.
  if (!::DeleteFileW(path.c_str())) {
    const DWORD err = ::GetLastError();
    if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) return Error{win::error_text(err)};
  }
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Error{win::last_error_text()};
  auto fail = [&](DWORD err) {
    ::CloseHandle(h);
    return Error{win::error_text(err)};
  };
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(h, bytes.data(), chunk, &written, nullptr)) return fail(::GetLastError());
    if (written == 0) return fail(ERROR_WRITE_FAULT);
    bytes.remove_prefix(written);
  }
  // Without this a power cut after the move can leave an empty or partial executable under
  // the target's name.
  if (!::FlushFileBuffers(h)) return fail(::GetLastError());
  if (!::CloseHandle(h)) return Error{win::last_error_text()};
  return ok();
}

Result<void> rename_over_durably(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Windows refuses to replace a read-only file; an installer may have left the executable
  // so. Only that bit is taken away, and only when it is set.
  const DWORD attrs = ::GetFileAttributesW(to.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY) != 0 &&
      (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    ::SetFileAttributesW(to.c_str(), attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  }
  // A target that a running process holds cannot be replaced: the move fails and `to` is
  // left as it was.
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return Error{win::last_error_text()};
  }
  return ok();
}

}  // namespace nestora::platform
