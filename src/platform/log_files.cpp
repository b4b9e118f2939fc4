// The logger's file system, on the private-file services of each OS.
#include <memory>
#include <utility>

#include "platform/console.h"
#include "platform/log_files.h"
#include "platform/os.h"
#include "platform/private_files.h"

namespace nestora::platform {

namespace fs = std::filesystem;

// The result is a set of callbacks that capture nothing, so it holds no state of its own and stays
// usable after this call returns.
logging::FileSystem log_file_system() {
  // Gives the move-only AppendFile the logger's virtual interface; each File owns the one open
  // file it was built from.
  class File final : public logging::LogFile {
   public:
    explicit File(AppendFile f) : f_(std::move(f)) {}
    Result<void> write(std::string_view bytes) override { return f_.write(bytes); }

   private:
    AppendFile f_;
  };
  logging::FileSystem files;
  files.open_append = [](const fs::path& path, bool* not_regular) -> Result<std::unique_ptr<logging::LogFile>> {
    // `not_regular` goes straight through, so the logger can tell a refused link or fifo from
    // other errors.
    auto opened = AppendFile::open(path, not_regular);
    if (!opened) return opened.error();
    // The open file moves into the heap object, leaving `opened` spent.
    return std::unique_ptr<logging::LogFile>(std::make_unique<File>(std::move(*opened)));
  };
  files.create_private_directories = [](const fs::path& dir) { return create_private_directories(dir); };
  files.release_unused_memory = [] { release_unused_memory(); };
  files.write_console = [](std::FILE* stream, std::string_view text) { write_console(stream, text); };
  files.point_link = [](const fs::path& link, const fs::path& target) { return point_link(link, target); };
  return files;
}

}  // namespace nestora::platform
