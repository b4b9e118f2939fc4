// A child that follows a script of actions given as arguments, or, when started without
// arguments (as the supervisor is), from NESTORA_HELPER_SCRIPT split at spaces:
//   o<hex>        write the bytes to stdout in one write
//   e<hex>        write the bytes to stderr in one write
//   s<ms>         sleep
//   x<code>       exit with the code
//   k<signal>     raise the signal
//   f<NAME>=<file> write the value of the environment variable NAME (or "<unset>") to file
//   c             copy stdin to stdout until stdin ends
//   p             print "pid <own pid>" as a line on stdout
//   l<n>x<len>    write n lines of len 'x' each to stdout, in one write
//   r<n>x<hex>    write the bytes repeated n times to stdout, in one write (no line end added)
// After the last action it exits with 0.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::exit(3);
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> actions(argv + 1, argv + argc);
  if (actions.empty()) {
    if (const char* script = std::getenv("NESTORA_HELPER_SCRIPT")) {
      std::string s(script);
      for (std::size_t at = 0; at < s.size();) {
        std::size_t end = s.find(' ', at);
        if (end == std::string::npos) end = s.size();
        if (end > at) actions.push_back(s.substr(at, end - at));
        at = end + 1;
      }
    }
  }
  for (const auto& a : actions) {
    const std::string arg = a.substr(1);
    switch (a[0]) {
      case 'o': write_all(1, unhex(arg)); break;
      case 'e': write_all(2, unhex(arg)); break;
      case 's': std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(arg))); break;
      case 'x': return std::stoi(arg);
      case 'k': ::raise(std::stoi(arg)); break;
      case 'f': {
        auto eq = arg.find('=');
        const char* value = std::getenv(arg.substr(0, eq).c_str());
        std::FILE* f = std::fopen(arg.substr(eq + 1).c_str(), "w");
        if (f == nullptr) return 4;
        std::fputs(value != nullptr ? value : "<unset>", f);
        std::fclose(f);
        break;
      }
      case 'c': {
        char buf[4096];
        for (ssize_t n; (n = ::read(0, buf, sizeof buf)) > 0;)
          write_all(1, std::string(buf, static_cast<std::size_t>(n)));
        break;
      }
      case 'p': write_all(1, "pid " + std::to_string(::getpid()) + "\n"); break;
      case 'l': {
        const auto x = arg.find('x');
        const std::string line = std::string(std::stoul(arg.substr(x + 1)), 'x') + "\n";
        std::string block;
        for (unsigned long i = std::stoul(arg.substr(0, x)); i > 0; --i) block += line;
        write_all(1, block);
        break;
      }
      case 'r': {
        const auto x = arg.find('x');
        const std::string unit = unhex(arg.substr(x + 1));
        std::string block;
        for (unsigned long i = std::stoul(arg.substr(0, x)); i > 0; --i) block += unit;
        write_all(1, block);
        break;
      }
      default: return 2;
    }
  }
  return 0;
}
