// Shared bits of the update tests: the minisign tool as a real peer, files, helper programs.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#endif

#include "support/child_process.h"
#include "update/minisign.h"

namespace nestora::update_test {

namespace fs = std::filesystem;

inline fs::path helper(const std::string& name) {
  return fs::path(NESTORA_TEST_BIN_DIR).parent_path() / "test-helpers" / name;
}

inline void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

#ifndef _WIN32
// The minisign command runs as a child of the test through the POSIX process fixture.
inline std::optional<fs::path> find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    fs::path p = fs::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

struct Run {
  int code = -1;
  std::string output;
};

inline Run run(const fs::path& program, std::vector<std::string> args) {
  support::ChildProcess child({.program = program, .args = std::move(args), .env = {}, .cwd = std::nullopt});
  child.close_stdin();
  auto code = child.wait_exit();
  return {code.value_or(-1), child.output()};
}

// A key pair made by the minisign tool, without a password, in a folder of the test's own.
class MinisignTool {
 public:
  explicit MinisignTool(const fs::path& dir) : dir_(dir) {
    auto found = find_on_path("minisign");
    if (!found) throw std::runtime_error("the minisign tool is not installed (Debian package minisign)");
    tool_ = *found;
  }

  struct Keys {
    fs::path pub, sec;
    std::string pub_text;
    std::string pub_base64() const { return base64_encode(pub_text); }
  };

  Keys generate(const std::string& name) {
    Keys k{dir_ / (name + ".pub"), dir_ / (name + ".key"), {}};
    auto r = run(tool_, {"-G", "-W", "-p", k.pub.string(), "-s", k.sec.string()});
    if (r.code != 0) throw std::runtime_error("minisign -G failed: " + r.output);
    k.pub_text = support::read_file(k.pub);
    return k;
  }

  // The signature file's text for `file`, pre-hashed unless `legacy`.
  std::string sign(const Keys& k, const fs::path& file, bool legacy = false,
                   std::optional<std::string> trusted_comment = std::nullopt) {
    const fs::path out = file.string() + (legacy ? ".legacy.minisig" : ".minisig");
    std::vector<std::string> args{"-S", "-s", k.sec.string(), "-m", file.string(), "-x", out.string()};
    if (legacy) args.push_back("-l");
    if (trusted_comment) {
      args.push_back("-t");
      args.push_back(*trusted_comment);
    }
    auto r = run(tool_, args);
    if (r.code != 0) throw std::runtime_error("minisign -S failed: " + r.output);
    return support::read_file(out);
  }

  // minisign's own verdict on a data file, a signature file and a public key file.
  bool verifies(const fs::path& pub, const fs::path& data, const fs::path& sig) {
    return run(tool_, {"-V", "-q", "-p", pub.string(), "-m", data.string(), "-x", sig.string()}).code == 0;
  }

  const fs::path& tool() const { return tool_; }

 private:
  fs::path dir_;
  fs::path tool_;
};

// A file system of the test's own (tmpfs) at `at`, for as long as the fixture lives: a small
// one fills up, a read-only one refuses every write, root's too. Mounting needs the right to
// (root); the caller skips with error() where it is missing.
class TestMount {
 public:
  TestMount(const fs::path& at, unsigned long flags, const std::string& options) : at_(at) {
    fs::create_directories(at);
    if (::mount("tmpfs", at.c_str(), "tmpfs", flags | MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      error_ = std::string("mount tmpfs: ") + std::strerror(errno);
    }
  }
  ~TestMount() {
    if (mounted()) ::umount2(at_.c_str(), MNT_DETACH);
  }
  TestMount(const TestMount&) = delete;
  TestMount& operator=(const TestMount&) = delete;
  bool mounted() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const fs::path& path() const { return at_; }

 private:
  fs::path at_;
  std::string error_;
};
#endif

}  // namespace nestora::update_test
