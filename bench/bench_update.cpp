// The in-place update's heavy steps, each against a reference in the same run:
//   verify_vs_minisign              our verify_artifact on a 256 MiB artifact held in memory,
//                                   over `minisign -V` on the same file (alternating, best of 5)
//   inplace_peak_over_artifact_mib  resident memory a whole in-place run adds beyond the
//                                   artifact itself (N MiB served from a loopback server)
//   replace_vs_c                    durable atomic_replace of 256 MiB over a plain C
//                                   open/write/fsync/close/rename of the same bytes
// A folder for the files may be given as the first argument (default: the system's
// temporary folder); it should sit on a real disk, or the fsync figures mean nothing.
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
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "bench_support.h"
#include "core/log.h"
#include "platform/headless/headless_desktop.h"
#include "platform/http.h"
#include "platform/target.h"
#include "update/atomic_replace.h"
#include "update/inplace.h"
#include "update/minisign.h"

namespace {

using namespace bench;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr std::size_t kArtifactMiB = 256;
constexpr int kRounds = 3;
constexpr int kVerifyRounds = 5;

}  // namespace

int main(int argc, char** argv) {
  nestora::logging::Options quiet;
  quiet.console = nullptr;
  (void)nestora::logging::install(std::move(quiet));
  nestora::http::global_init();

  const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  const fs::path dir = base / ("bench_update-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{dir};

  const std::string minisign = find_tool("minisign");
  const fs::path pub = dir / "release.pub", sec = dir / "release.key", artifact = dir / "artifact.bin";
  const fs::path sig = dir / "artifact.bin.minisig";
  if (run({minisign, "-G", "-W", "-p", pub.string(), "-s", sec.string()}) != 0) die("minisign -G failed");
  write_random_file(artifact, kArtifactMiB * kMiB, 42);
  if (run({minisign, "-S", "-s", sec.string(), "-m", artifact.string(), "-x", sig.string()}) != 0) {
    die("minisign -S failed");
  }
  const std::string pub_b64 = nestora::base64_encode(read_all(pub));
  const std::string sig_b64 = nestora::base64_encode(read_all(sig));

  // ---- a whole in-place run: peak resident memory beyond the artifact ----
  {
    httplib::Server server;
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) die("cannot bind a loopback port");
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    nlohmann::json manifest = {
        {"version", "0.0.73"},
        {"supervisor",
         {{"platforms", {{nestora::platform::platform_key(), {{"url", url + "/artifact"}, {"signature", sig_b64}}}}}}}};
    const std::string manifest_text = manifest.dump();
    server.Get("/latest.json", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(manifest_text, "application/json");
    });
    // Streamed from the file in slices, so the server adds no copy of the artifact to the
    // resident memory being measured.
    server.Get("/artifact", [&](const httplib::Request&, httplib::Response& res) {
      const std::size_t size = kArtifactMiB * kMiB;
      auto fd = std::make_shared<int>(::open(artifact.c_str(), O_RDONLY | O_CLOEXEC));
      res.set_content_provider(
          size, "application/octet-stream",
          [fd](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            static thread_local std::vector<char> buf(256 * 1024);
            const ssize_t n = ::pread(*fd, buf.data(), std::min(length, buf.size()), static_cast<off_t>(offset));
            if (n <= 0) return false;
            return sink.write(buf.data(), static_cast<std::size_t>(n));
          },
          [fd](bool) { ::close(*fd); });
    });
    server.Post("/updater/stop-all", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    std::thread serving([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    nestora::Config cfg;
    cfg.version = "0.0.72";
    cfg.release_manifest_url = url + "/latest.json";
    cfg.update_pubkey = pub_b64;
    cfg.control_url = url;
    nestora::App app(cfg, nestora::Paths{}, std::make_shared<nestora::platform::HeadlessDesktop>(),
                     std::string(64, 'a'));
    app.runtime().set_sleeper(std::make_shared<nestora::RecordingSleeper>());
    const fs::path target = dir / "zav-nestora";
    const nestora::InPlaceOptions options{
        .replace_target = [&](const nestora::App&) -> nestora::Result<fs::path> { return target; }};

    const bool reset = reset_peak();
    const long before_kib = status_kib("VmRSS:");
    const auto t0 = Clock::now();
    const auto outcome = nestora::run_inplace_update(app, options);
    const double seconds = Seconds(Clock::now() - t0).count();
    const long peak_kib = status_kib("VmHWM:");
    server.stop();
    serving.join();
    if (!std::holds_alternative<nestora::InPlaceOutcome::Updated>(outcome.value)) {
      die("in-place run did not update: " + nestora::describe(outcome));
    }
    std::printf("inplace_artifact_mib: %zu\n", kArtifactMiB);
    std::printf("inplace_run_seconds: %.3f\n", seconds);
    std::printf("inplace_peak_measured_by: %s\n", reset ? "VmHWM after clear_refs" : "VmHWM since start");
    std::printf("inplace_peak_over_artifact_mib: %.1f\n",
                static_cast<double>(peak_kib - before_kib) / 1024.0 - static_cast<double>(kArtifactMiB));
  }

  // ---- signature check: ours from memory against the minisign tool on the file ----
  {
    const std::string bytes = read_all(artifact);
    // Alternating, best of each, so that load from elsewhere on the machine hits both alike.
    double ours = 1e9, tool = 1e9;
    for (int i = 0; i < kVerifyRounds; ++i) {
      auto t0 = Clock::now();
      if (!nestora::verify_artifact({.bytes = bytes, .signature = sig_b64, .public_key = pub_b64}).ok()) {
        die("verify_artifact refused the artifact");
      }
      ours = std::min(ours, Seconds(Clock::now() - t0).count());
      t0 = Clock::now();
      if (run({minisign, "-V", "-q", "-p", pub.string(), "-m", artifact.string(), "-x", sig.string()}) != 0) {
        die("minisign -V refused the artifact");
      }
      tool = std::min(tool, Seconds(Clock::now() - t0).count());
    }
    std::printf("verify_seconds: %.3f\n", ours);
    std::printf("minisign_verify_seconds: %.3f\n", tool);
    std::printf("verify_vs_minisign: %.3f\n", ours / tool);

    // ---- durable replacement: ours against plain C calls, alternating ----
    const fs::path ours_target = dir / "ours-target", c_target = dir / "c-target", c_tmp = dir / ".c-target.tmp";
    std::ofstream(ours_target) << "old";
    std::ofstream(c_target) << "old";
    double ours_best = 1e9, c_best = 1e9;
    for (int i = 0; i < kRounds; ++i) {
      auto t0 = Clock::now();
      if (!nestora::atomic_replace(ours_target, bytes).ok()) die("atomic_replace failed");
      ours_best = std::min(ours_best, Seconds(Clock::now() - t0).count());

      t0 = Clock::now();
      const int fd = ::open(c_tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
      if (fd < 0) die("open failed");
      std::size_t done = 0;
      while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) die("write failed");
        done += static_cast<std::size_t>(n);
      }
      if (::fsync(fd) != 0 || ::close(fd) != 0) die("fsync failed");
      if (::rename(c_tmp.c_str(), c_target.c_str()) != 0) die("rename failed");
      c_best = std::min(c_best, Seconds(Clock::now() - t0).count());
    }
    std::printf("replace_seconds: %.3f\n", ours_best);
    std::printf("c_replace_seconds: %.3f\n", c_best);
    std::printf("replace_vs_c: %.3f\n", ours_best / c_best);
  }
  return 0;
}
