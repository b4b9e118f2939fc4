// The release manifest as the in-place updater reads it: the release version, the supervisor
// builds per platform and whether the desktop executable changed too. The same document
// carries the installer-based updater's members, which are ignored here.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/result.h"
#include "platform/http.h"

namespace nestora {

struct ManifestEntry {
  std::string url;        // where this platform's supervisor executable is downloaded from
  std::string signature;  // base64 of the whole minisign signature file of that executable
};

struct SupervisorBlock {
  std::map<std::string, ManifestEntry> platforms;  // by platform key ("windows-x86_64")
};

struct InPlaceManifest {
  std::string version;
  std::optional<SupervisorBlock> supervisor;  // absent when missing or null
  bool desktop_changed = false;
};

// Reading rules, at every level: unknown members are ignored; a listed member given twice, or
// of the wrong JSON type, is an error; only whitespace may follow the document; a platform key
// given twice keeps the later entry. Error texts are the JSON reader's, without a prefix.
Result<InPlaceManifest> parse_inplace_manifest(std::string_view body);

// Limits for the update's HTTP calls (see http::Request): a connection that never comes up,
// a peer that goes quiet or only trickles, a call that runs past its end, an answer larger
// than it may be.
struct TransferBounds {
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> stall_timeout;  // the stall rule's window
  std::uint64_t stall_min_bytes = 1;                       // what each window must bring
  std::optional<std::chrono::milliseconds> total_timeout;
  std::optional<std::uint64_t> max_body;
  std::stop_token stop;  // the shell is ending
};

// The bounds of `config` for reading the release manifest, and for downloading a release file
// of at most `max_bytes`.
TransferBounds manifest_bounds(const Config& config, std::stop_token stop = {});
TransferBounds download_bounds(const Config& config, std::uint64_t max_bytes, std::stop_token stop = {});

// Puts `bounds` on `request`.
void apply_bounds(http::Request& request, const TransferBounds& bounds);

// One request whose whole answer is read into memory. A transport failure says whether the
// answer had begun to arrive, which tells a refused request from a body broken off.
struct FetchOutcome {
  std::optional<http::Response> response;  // set on success, whatever the status
  std::string error;                       // the transport's text otherwise
  bool answer_started = false;
};
FetchOutcome fetch_whole(http::Request request, const TransferBounds& bounds);

// GET the manifest. The HTTP status is not looked at: an error page goes to the reader and
// fails there. Errors: "manifest fetch: …" (no answer) or "manifest parse: …" (body broken
// off, too slow or too large once the answer had begun, or not a manifest).
Result<InPlaceManifest> fetch_inplace_manifest(const std::string& url, const TransferBounds& bounds = {});

}  // namespace nestora
