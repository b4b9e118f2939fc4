// The console desktop's command bridge, driven through a real pipe.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "platform/headless/headless_desktop.h"
#include "support/temp_dir.h"

namespace nestora {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

#ifdef _WIN32
// Binary mode passes bytes through without line-ending translation. The two command lines together
// take 23 bytes, well within the 4096-byte buffer, so the write does not wait for a reader.
int make_pipe(int fds[2]) { return ::_pipe(fds, 4096, _O_BINARY); }
long write_fd(int fd, const std::string& s) { return ::_write(fd, s.data(), static_cast<unsigned>(s.size())); }
int close_fd(int fd) { return ::_close(fd); }
std::FILE* open_fd(int fd) { return ::_fdopen(fd, "rb"); }
#else
int make_pipe(int fds[2]) { return ::pipe(fds); }
long write_fd(int fd, const std::string& s) { return static_cast<long>(::write(fd, s.data(), s.size())); }
int close_fd(int fd) { return ::close(fd); }
std::FILE* open_fd(int fd) { return ::fdopen(fd, "r"); }
#endif

// The flush puts buffered output into the file before the stream switches from writing to reading,
// and the rewind makes the text complete wherever the position was.
std::string read_all(std::FILE* f) {
  std::fflush(f);
  std::string text;
  std::rewind(f);
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  return text;
}

// A command that throws is still answered, once, and the console goes on reading.
TEST(ConsoleCommands, AThrowingCommandIsRejectedWithItsText) {
  int fds[2];
  ASSERT_EQ(make_pipe(fds), 0);
  std::FILE* out = support::temporary_file();
  ASSERT_NE(out, nullptr);
  std::FILE* in = open_fd(fds[0]);
  ASSERT_NE(in, nullptr);
  auto desktop = std::make_shared<platform::HeadlessDesktop>(in, out);
  std::atomic<int> calls = 0;
  // The count goes up before the throw, so both lines are counted. The reply is never used here,
  // so the rejection text can come only from the desktop handling the exception.
  desktop->register_command("create_agent_cmd", [&](const std::string& args, platform::CommandReply) {
    ++calls;
    if (args.find("boom") != std::string::npos) throw std::runtime_error("boom inside");
  });
  std::thread loop([&] {
    platform::RunHandlers handlers;
    handlers.on_ready = [] { return ok(); };
    auto r = desktop->run(std::move(handlers));
    EXPECT_TRUE(r.ok());
  });
  const std::string lines = "{\"boom\":1}\n{\"quiet\":1}\n";
  ASSERT_EQ(write_fd(fds[1], lines), static_cast<long>(lines.size()));
  // A second call shows that reading went on after the throw. The deadline turns a stuck console
  // into a failed count instead of a hang.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (calls < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  // The pipe's write end is still open, so the loop sees no end of input and has to be told to
  // exit before the join.
  desktop->exit(0);
  loop.join();
  const std::string text = read_all(out);
  EXPECT_EQ(calls, 2);
  EXPECT_THAT(text, HasSubstr("create_agent_cmd rejected: boom inside\n"));
  close_fd(fds[1]);
  std::fclose(in);
  std::fclose(out);
}

}  // namespace
}  // namespace nestora
