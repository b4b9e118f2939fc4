// Reads a release set's latest.json with the program's own readers (the in-place updater's and
// the installer-based self-updater's) and checks every file they name, as a running tray would:
// the file beside the manifest, its signature against the given public key.
//   release_manifest_shell <set folder> <public key, base64> <version> <platform key>...
// Prints one line per platform and file; exits 1 at the first thing a tray would refuse.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "update/manifest.h"
#include "update/minisign.h"
#include "update/installer_self_updater.h"

namespace {

namespace fs = std::filesystem;

bool read_whole(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

int fail(const std::string& what) {
  std::fprintf(stderr, "release_manifest_shell: %s\n", what.c_str());
  return 1;
}

// The file an address names, in the set folder (the set is published as one flat folder).
bool check_file(const fs::path& set, const std::string& kind, const std::string& platform, const std::string& url,
                const std::string& signature, const std::string& public_key) {
  const std::string name = url.substr(url.rfind('/') + 1);
  std::string bytes;
  if (!read_whole(set / name, bytes)) {
    std::fprintf(stderr, "release_manifest_shell: %s %s: %s is not in the set\n", platform.c_str(), kind.c_str(),
                 name.c_str());
    return false;
  }
  auto verified = nestora::verify_artifact({bytes, signature, public_key});
  if (!verified) {
    std::fprintf(stderr, "release_manifest_shell: %s %s %s: %s\n", platform.c_str(), kind.c_str(), name.c_str(),
                 verified.error_text().c_str());
    return false;
  }
  std::printf("%s %s %s verified (%zu bytes)\n", platform.c_str(), kind.c_str(), name.c_str(), bytes.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: release_manifest_shell <set folder> <public key> <version> <platform key>...\n");
    return 2;
  }
  const fs::path set = argv[1];
  const std::string public_key = argv[2];
  const std::string version = argv[3];
  std::string body;
  if (!read_whole(set / "latest.json", body)) return fail((set / "latest.json").string() + ": cannot be read");

  auto inplace = nestora::parse_inplace_manifest(body);
  if (!inplace) return fail("in-place reader: " + inplace.error_text());
  if (inplace->version != version) return fail("version " + inplace->version + ", expected " + version);
  if (!inplace->supervisor) return fail("no supervisor block");

  for (int i = 4; i < argc; ++i) {
    const std::string platform = argv[i];
    const auto entry = inplace->supervisor->platforms.find(platform);
    if (entry == inplace->supervisor->platforms.end()) return fail("no supervisor for " + platform);
    if (!check_file(set, "supervisor", platform, entry->second.url, entry->second.signature, public_key)) return 1;

    // As a tray of an older version would see it: an offer.
    auto offer = nestora::read_release_offer(body, platform, "0.0.0");
    if (!offer) return fail("self-updater reader, " + platform + ": " + offer.error_text());
    if (!*offer) return fail("self-updater reader, " + platform + ": no offer for an older version");
    if ((*offer)->version != version) return fail("offer of version " + (*offer)->version);
    if (!check_file(set, "installer", platform, (*offer)->url, (*offer)->signature, public_key)) return 1;
  }
  std::printf("desktop_changed %s\n", inplace->desktop_changed ? "true" : "false");
  return 0;
}
