// Stands in for the supervisor in the in-place update tests: announces itself and lives until
// its stdin closes (the shell dropped its handle) or it is killed. Extra bytes appended to the
// file do not change what it does, so a test can tell two builds apart by their content.
#include <unistd.h>

#include <cstdio>

int main() {
  std::printf("fake supervisor %d up\n", static_cast<int>(::getpid()));
  std::fflush(stdout);
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}
