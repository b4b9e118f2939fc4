// Temporary folders, whole-file reads and environment variables for tests, on every OS.
#pragma once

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

// Reads a whole file; empty when it does not exist.
std::string read_file(const std::filesystem::path& p);

// Sets `name` to `value` in this process's environment, or removes it when `value` is empty
// (on Windows an empty value removes the variable too).
void set_env(const std::string& name, const std::optional<std::string>& value);

}  // namespace nestora::support
