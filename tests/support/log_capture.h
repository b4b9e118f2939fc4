// Installs the process-wide logger with its console output going to a temporary file, so a
// test can read the records it caused. Everything passes the filter; no colour, no file.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace nestora::support {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line written since construction (or the last clear()).
  std::vector<std::string> lines() const;
  // Lines that contain `needle`.
  std::vector<std::string> matching(const std::string& needle) const;
  std::string text() const;
  void clear();

 private:
  std::FILE* file_ = nullptr;
  long start_ = 0;
};

}  // namespace nestora::support
