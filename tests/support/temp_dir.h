// Temporary folders and files, whole-file reads and environment variables for tests, on every
// OS.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

namespace nestora::support {

// A fresh temporary folder, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// An anonymous temporary file open for reading and writing, gone once closed; throws when none
// can be made. std::tmpfile() is not used on Windows: its C runtime makes the file in the root
// of the drive, under names that processes running side by side can take from each other.
std::FILE* temporary_file();

// Reads a whole file; empty when it does not exist.
std::string read_file(const std::filesystem::path& p);

// Sets `name` to `value` in this process's environment, or removes it when `value` is empty
// (on Windows an empty value removes the variable too).
void set_env(const std::string& name, const std::optional<std::string>& value);

}  // namespace nestora::support
