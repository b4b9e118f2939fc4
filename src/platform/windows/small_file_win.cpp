#include <windows.h>

#include <string>
#include <system_error>

#include "platform/small_file.h"
#include "platform/windows/win_text.h"

namespace nestora::platform {

namespace {

Error larger_than(std::size_t max_bytes) { return Error{"larger than " + std::to_string(max_bytes) + " bytes"}; }
Error not_regular() { return Error{"not a regular file"}; }
Error a_folder() { return Error{std::make_error_code(std::errc::is_a_directory).message()}; }

struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};

}  // namespace

Result<std::string> read_small_file(const std::filesystem::path& path, std::size_t max_bytes) {
  Handle file;
  // The reparse flag opens a link (symbolic link, junction) itself rather than what it names,
  // so it is seen and refused below; sharing everything never makes a writer wait for us.
  file.h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file.h == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    // A folder cannot be opened without backup semantics; say what it is, not "access denied".
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return not_regular();
      if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return a_folder();
    }
    return Error{win::error_text(err)};
  }
  // A pipe or a console device answers reads only when it likes: only disk files are read.
  if (::GetFileType(file.h) != FILE_TYPE_DISK) return not_regular();
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.h, &info)) return Error{win::last_error_text()};
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return not_regular();
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return a_folder();
  const unsigned long long size = (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > max_bytes) return larger_than(max_bytes);

  // The bound holds for what is read, whatever a writer still at work adds meanwhile.
  std::string content;
  char buf[4096];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file.h, buf, sizeof buf, &n, nullptr)) return Error{win::last_error_text()};
    if (n == 0) break;
    if (content.size() + n > max_bytes) return larger_than(max_bytes);
    content.append(buf, n);
  }
  return content;
}

}  // namespace nestora::platform
