// A small process tree in the shape a supervisor leaves behind: the root, a child, a
// grandchild that has called setsid(), and an orphan whose parent has already exited. The
// root prints "pids <root> <a> <b> <c>" once all four run. Nothing lives longer than two
// minutes, so a failed test leaves nothing behind for long.
//   tree_child [root_exit_ms]   the root exits after that long; the others stay
//   tree_child churn <marker>   a tree that keeps forking (two children per process, five
//                               levels, some in new sessions) for a few tens of
//                               milliseconds; the root prints "ready" early on. The marker
//                               lets a test find every member by its command line.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

[[noreturn]] void linger() {
  for (int i = 0; i < 120; ++i) ::sleep(1);
  ::_exit(0);
}

void report(int fd) {
  int pid = static_cast<int>(::getpid());
  if (::write(fd, &pid, sizeof pid) != sizeof pid) ::_exit(3);
}

[[noreturn]] void churn(int depth, int top) {
  for (int i = 0; i < 2 && depth > 0; ++i) {
    ::usleep(2000);
    if (::fork() == 0) {
      if (depth % 2 == 0) ::setsid();
      churn(depth - 1, top);
    }
  }
  if (depth == top) {
    std::printf("ready\n");
    std::fflush(stdout);
  }
  linger();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "churn") churn(5, 5);
  const int root_exit_ms = argc > 1 ? std::atoi(argv[1]) : -1;
  int p[2];
  if (::pipe(p) != 0) return 2;

  pid_t child = ::fork();
  if (child == 0) {
    if (::fork() == 0) {
      ::setsid();  // out of the group and the session: a group kill misses it
      report(p[1]);
      linger();
    }
    report(p[1]);
    linger();
  }
  pid_t middle = ::fork();
  if (middle == 0) {
    if (::fork() == 0) {
      ::usleep(20'000);  // let the middle process exit first: this one is then an orphan
      report(p[1]);
      linger();
    }
    ::_exit(0);
  }
  ::waitpid(middle, nullptr, 0);

  int pids[3] = {0, 0, 0};
  for (int& pid : pids) {
    if (::read(p[0], &pid, sizeof pid) != sizeof pid) return 4;
  }
  std::printf("pids %d %d %d %d\n", static_cast<int>(::getpid()), pids[0], pids[1], pids[2]);
  std::fflush(stdout);
  (void)child;
  if (root_exit_ms >= 0) {
    ::usleep(static_cast<useconds_t>(root_exit_ms) * 1000);
    return 0;
  }
  linger();
}
