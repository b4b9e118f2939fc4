// The self-updater's download and signature check, against the command-line tools doing the
// same in the same run:
//   selfupdate_vs_curl_minisign     download_and_install (streamed to the cache folder and
//                                   hashed on the way; no install step) of a 256 MiB
//                                   installer from a loopback server, over `curl -o` followed
//                                   by `minisign -Vm` of the same file (alternating, best of 3)
//   selfupdate_peak_over_idle_mib   the most resident memory that download adds to the process
// A folder for the files may be given as the first argument (default: the system's
// temporary folder).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "core/log.h"
#include "platform/http.h"
#include "platform/target.h"
#include "update/minisign.h"
#include "update/installer_self_updater.h"

namespace {

using namespace bench;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// One constant sets the size of the file written, the length the server declares and the byte
// count each round must receive, so the three cannot drift apart.
constexpr std::size_t kInstallerMiB = 256;
constexpr int kRounds = 3;

}  // namespace

int main(int argc, char** argv) {
  nestora::logging::Options quiet;
  quiet.console = nullptr;
  (void)nestora::logging::install(std::move(quiet));
  nestora::http::global_init();

  const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  const fs::path dir = base / ("bench_self_update-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Declared before the server and the updater, so on return from main it is destroyed after them
  // and the folder goes last. The error_code overload keeps a failed removal from throwing out of
  // a destructor.
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{dir};

  const std::string minisign = find_tool("minisign");
  const std::string curl = find_tool("curl");
  const fs::path pub = dir / "release.pub", sec = dir / "release.key", installer = dir / "installer.tar.gz";
  const fs::path sig = dir / "installer.tar.gz.minisig", curl_out = dir / "curl-download";
  // -W makes a key without a password, so the signing step below does not stop at a prompt.
  if (run({minisign, "-G", "-W", "-p", pub.string(), "-s", sec.string()}) != 0) die("minisign -G failed");
  write_random_file(installer, kInstallerMiB * kMiB, 7);
  if (run({minisign, "-S", "-s", sec.string(), "-m", installer.string(), "-x", sig.string()}) != 0) {
    die("minisign -S failed");
  }

  httplib::Server server;
  // Binding here, before the serving thread starts, gives the port that the URL needs;
  // listen_after_bind then only accepts connections.
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) die("cannot bind a loopback port");
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/installer";
  // Streamed from the file in slices, so the server adds no copy of the installer to the
  // resident memory being measured.
  server.Get("/installer", [&](const httplib::Request&, httplib::Response& res) {
    const std::size_t size = kInstallerMiB * kMiB;
    // The handler returns before the body is sent, so both callbacks share ownership of the
    // descriptor number. Each request opens its own, and the last callback closes it when the
    // response ends, complete or not.
    auto fd = std::make_shared<int>(::open(installer.c_str(), O_RDONLY | O_CLOEXEC));
    res.set_content_provider(
        size, "application/octet-stream",
        [fd](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          // One buffer per server thread, reused between calls: 256 MiB goes out in at least 1,024
          // slices. A short read is fine, since the next call starts at the offset reached so far.
          static thread_local std::vector<char> buf(256 * 1024);
          const ssize_t n = ::pread(*fd, buf.data(), std::min(length, buf.size()), static_cast<off_t>(offset));
          // A read error, a failed open or a file shorter than the declared size ends here, and
          // false aborts the response.
          if (n <= 0) return false;
          return sink.write(buf.data(), static_cast<std::size_t>(n));
        },
        [fd](bool) { ::close(*fd); });
  });
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  nestora::SelfUpdaterOptions options;
  // The whole key file is encoded, its comment line included, not just the key; the offer's
  // signature is handled the same way.
  options.public_key = nestora::base64_encode(read_all(pub));
  options.own_version = "0.0.72";
  options.platform_key = nestora::platform::platform_key();
  const auto product = nestora::Config::product();
  options.download_bounds = nestora::download_bounds(product, product.installer_max_bytes);
  options.download_dir = dir / "cache" / "nestora";
  // Reports success without touching the file, so the timing covers no installation.
  options.install = [](const fs::path&) { return nestora::ok(); };
  nestora::InstallerSelfUpdater updater(options);
  const nestora::UpdateOffer offer{"0.0.73", url, nestora::base64_encode(read_all(sig))};

  double ours = 1e9, tools = 1e9, peak_over_idle_mib = 0;
  bool reset = true;
  for (int i = 0; i < kRounds; ++i) {
    // reset_peak() stands first so that it runs every round; the other way round, one failure
    // would short-circuit all later calls. A single failure keeps the flag false and changes the
    // label printed at the end.
    reset = reset_peak() && reset;
    const long idle_kib = status_kib("VmRSS:");
    std::uint64_t received = 0;
    nestora::DownloadCallbacks callbacks;
    callbacks.on_chunk = [&received](std::uint64_t n, std::optional<std::uint64_t>) { received += n; };
    auto t0 = Clock::now();
    auto r = updater.download_and_install(offer, std::move(callbacks), {});
    ours = std::min(ours, Seconds(Clock::now() - t0).count());
    if (!r.ok()) die("download_and_install failed: " + r.error_text());
    if (received != kInstallerMiB * kMiB) die("received " + std::to_string(received) + " bytes");
    // The server runs in this process, so its slice buffer counts too, while curl and minisign are
    // separate processes and do not. With 10,240 KiB idle and a peak of 14,336 KiB, the round
    // gives 4.0 MiB.
    peak_over_idle_mib = std::max(peak_over_idle_mib, static_cast<double>(status_kib("VmHWM:") - idle_kib) / 1024.0);

    t0 = Clock::now();
    if (run({curl, "-sS", "--noproxy", "*", "-o", curl_out.string(), url}) != 0) die("curl failed");
    if (run({minisign, "-V", "-q", "-p", pub.string(), "-m", curl_out.string(), "-x", sig.string()}) != 0) {
      die("minisign -V refused the download");
    }
    tools = std::min(tools, Seconds(Clock::now() - t0).count());
    // Outside the timed span, so deleting the copy is not charged to the tools.
    fs::remove(curl_out);
  }
  // stop() makes listen_after_bind return, which lets join() finish; destroying a thread that is
  // still joinable would terminate the program.
  server.stop();
  serving.join();

  std::printf("selfupdate_installer_mib: %zu\n", kInstallerMiB);
  std::printf("selfupdate_seconds: %.3f\n", ours);
  std::printf("curl_minisign_seconds: %.3f\n", tools);
  // Below 1 means the updater was faster: 0.9 s against 1.2 s prints 0.750. The two best times may
  // come from different rounds.
  std::printf("selfupdate_vs_curl_minisign: %.3f\n", ours / tools);
  std::printf("selfupdate_peak_measured_by: %s\n", reset ? "VmHWM after clear_refs" : "VmHWM since start");
  std::printf("selfupdate_peak_over_idle_mib: %.1f\n", peak_over_idle_mib);
  return 0;
}
