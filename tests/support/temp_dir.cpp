/*
 * Gives tests scratch folders and files, reads whole files and edits the environment. Folder names
 * are drawn at random and claimed by creating them, so test processes running side by side do not
 * share one. Making a folder or file throws on failure, while reading and cleaning up stay quiet.
 */
#include "support/temp_dir.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace nestora::support {

TempDir::TempDir() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (int i = 0; i < 100; ++i) {
    auto candidate = base / ("nestora-test-" + std::to_string(rd()));
    std::error_code ec;
    // False both for a name already taken and for an error; either way another number is drawn, up
    // to 100 times.
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::FILE* temporary_file() {
#ifdef _WIN32
  std::random_device rd;
  const auto base = std::filesystem::temp_directory_path();
  for (int i = 0; i < 100; ++i) {
    const auto candidate = base / ("nestora-test-" + std::to_string(rd()) + ".tmp");
    // Never a file that exists already; removed by the system once closed.
    const int fd = ::_wopen(candidate.c_str(), _O_CREAT | _O_EXCL | _O_RDWR | _O_BINARY | _O_TEMPORARY,
                            _S_IREAD | _S_IWRITE);
    // A taken name or another failure costs one of the 100 tries.
    if (fd < 0) continue;
    if (std::FILE* file = ::_fdopen(fd, "w+b")) return file;
    ::_close(fd);
  }
#else
  if (std::FILE* file = std::tmpfile()) return file;
#endif
  throw std::runtime_error("cannot create a temporary file");
}

std::string read_file(const std::filesystem::path& p) {
#ifdef _WIN32
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
#else
  // Plain reads: a /proc file can vanish half-way, which a stream reports by throwing.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal that interrupts the read is not the end of the file, so the loop reads again.
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end; on an error, what was read so far is returned.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
#endif
}

void set_env(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  ::_putenv_s(name.c_str(), value ? value->c_str() : "");
#else
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
#endif
}

}  // namespace nestora::support
