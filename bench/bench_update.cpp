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
#include "core/log.h"
#include "platform/headless/headless_desktop.h"
#include "platform/http.h"
#include "platform/target.h"
#include "update/atomic_replace.h"
#include "update/inplace.h"
#include "update/minisign.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kArtifactMiB = 256;
constexpr int kRounds = 3;
constexpr int kVerifyRounds = 5;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_update: %s\n", what.c_str());
  std::exit(1);
}

long status_kib(const char* key) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  long kib = 0;
  const std::size_t n = std::strlen(key);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, key, n) == 0) kib = std::strtol(line + n, nullptr, 10);
  }
  std::fclose(f);
  return kib;
}

// Sets the peak resident figure (VmHWM) back to the current one.
bool reset_peak() {
  std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (f == nullptr) return false;
  const bool ok = std::fputs("5", f) >= 0;
  return std::fclose(f) == 0 && ok;
}

std::string find_tool(const std::string& name) {
  std::stringstream dirs(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const fs::path p = fs::path(dir) / name;
    if (!dir.empty() && ::access(p.c_str(), X_OK) == 0) return p.string();
  }
  die(name + " not found on PATH");
}

// Runs a program with its output discarded; returns its exit status.
int run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) die("cannot start " + args[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return s;
}

void write_random_file(const fs::path& p, std::size_t bytes) {
  std::vector<std::uint64_t> block(kMiB / 8);
  std::mt19937_64 rng(42);
  std::FILE* f = std::fopen(p.c_str(), "wb");
  if (f == nullptr) die("cannot write " + p.string());
  for (std::size_t done = 0; done < bytes; done += kMiB) {
    for (auto& w : block) w = rng();
    std::fwrite(block.data(), 1, kMiB, f);
  }
  std::fclose(f);
}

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
  write_random_file(artifact, kArtifactMiB * kMiB);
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
