// The console desktop's command bridge, driven through a real pipe.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "platform/headless/headless_desktop.h"

namespace nestora {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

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
  ASSERT_EQ(::pipe(fds), 0);
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  std::FILE* in = ::fdopen(fds[0], "r");
  ASSERT_NE(in, nullptr);
  auto desktop = std::make_shared<platform::HeadlessDesktop>(in, out);
  std::atomic<int> calls = 0;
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
  ASSERT_EQ(::write(fds[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (calls < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  desktop->exit(0);
  loop.join();
  const std::string text = read_all(out);
  EXPECT_EQ(calls, 2);
  EXPECT_THAT(text, HasSubstr("create_agent_cmd rejected: boom inside\n"));
  ::close(fds[1]);
  std::fclose(in);
  std::fclose(out);
}

}  // namespace
}  // namespace nestora
