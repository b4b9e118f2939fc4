// A local service of another account: started as root, it becomes `nobody` before it opens
// its socket (a socket belongs to the user who opened it), listens on a free loopback port,
// prints "port <n>" and answers every HTTP request with one JSON body that every local
// service call would take for a good answer. It ends when its standard input closes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

int main() {
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) {
    std::perror("becoming nobody");
    return 2;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("listening");
    return 2;
  }
  std::printf("port %d\n", ntohs(addr.sin_port));
  std::fflush(stdout);

  const std::string body =
      R"({"pairing_code":"OTHER-ACCOUNT","code":"OTHER-ACCOUNT","expires_at":4102444800000,"version":"9.9.9"})";
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                             "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  for (;;) {
    pollfd fds[2] = {{0, POLLIN, 0}, {fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents) return 0;  // the test ended
    if (!(fds[1].revents & POLLIN)) continue;
    int conn = ::accept(fd, nullptr, nullptr);
    if (conn < 0) continue;
    // The request's head is enough: the answer does not depend on it.
    char buf[4096];
    std::string got;
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    [[maybe_unused]] auto w = ::write(conn, answer.data(), answer.size());
    ::close(conn);
  }
}
