#include "support/log_capture.h"

#include <sstream>
#include <stdexcept>

#include "core/log.h"
#include "support/temp_dir.h"

namespace nestora::support {

LogCapture::LogCapture() : file_(temporary_file()) {
  logging::Options options;
  options.filter.default_level = logging::Level::Trace;
  options.color = false;
  options.console = file_;
  if (auto r = logging::install(std::move(options)); !r) throw std::runtime_error(r.error_text());
}

LogCapture::~LogCapture() {
  // Back to a quiet logger before the file goes away.
  logging::Options quiet;
  quiet.console = nullptr;
  (void)logging::install(std::move(quiet));
  std::fclose(file_);
}

std::string LogCapture::text() const {
  logging::flush();
  // The logger is flushed first, then the stdio buffer, so the size taken next covers the records
  // already logged.
  std::fflush(file_);
  long end = std::ftell(file_);
  std::string out;
  // With a start of 120 and an end of 200, 80 bytes are read; with nothing new the result is
  // empty.
  if (end > start_) {
    out.resize(static_cast<std::size_t>(end - start_));
    std::fseek(file_, start_, SEEK_SET);
    std::size_t n = std::fread(out.data(), 1, out.size(), file_);
    out.resize(n);
    // Reading moved the shared file position; it goes back to the end so that later records are
    // appended.
    std::fseek(file_, 0, SEEK_END);
  }
  return out;
}

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  std::stringstream ss(text());
  std::string line;
  while (std::getline(ss, line)) out.push_back(line);
  return out;
}

std::vector<std::string> LogCapture::matching(const std::string& needle) const {
  std::vector<std::string> out;
  for (auto& l : lines()) {
    if (l.find(needle) != std::string::npos) out.push_back(l);
  }
  return out;
}

void LogCapture::clear() {
  logging::flush();  // the console is written by the logger's own thread
  std::fflush(file_);
  std::fseek(file_, 0, SEEK_END);
  start_ = std::ftell(file_);
}

}  // namespace nestora::support
