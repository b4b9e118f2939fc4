#include "update/manifest.h"

#include <utility>

#include "core/json_strict.h"
#include "platform/http.h"

namespace nestora {
namespace {

Result<ManifestEntry> read_entry(const json::Object& o) {
  NESTORA_TRY(url, o.string("url"));
  NESTORA_TRY(signature, o.string("signature"));
  return ManifestEntry{std::move(url).value(), std::move(signature).value()};
}

Result<SupervisorBlock> read_supervisor(const json::Object& o) {
  NESTORA_TRY(platforms, o.object("platforms"));
  NESTORA_TRY(members, platforms->object_members());
  SupervisorBlock block;
  // Every entry is read, not just the one for the running platform, so a malformed entry for
  // another platform fails the whole manifest.
  for (auto& [key, value] : *members) {
    NESTORA_TRY(entry, read_entry(value));
    block.platforms.insert_or_assign(key, std::move(entry).value());
  }
  return block;
}

}  // namespace

TransferBounds manifest_bounds(const Config& config, std::stop_token stop) {
  TransferBounds b;
  b.connect_timeout = config.manifest_answer_timeout;
  b.stall_timeout = config.manifest_answer_timeout;
  b.stall_min_bytes = config.manifest_min_bytes_per_window;
  b.total_timeout = config.manifest_total_timeout;
  b.max_body = config.manifest_max_bytes;
  b.stop = std::move(stop);
  return b;
}

TransferBounds download_bounds(const Config& config, std::uint64_t max_bytes, std::stop_token stop) {
  // No total limit: a large installer on a slow line may take long, as long as it keeps pace.
  TransferBounds b;
  b.connect_timeout = config.update_connect_timeout;
  b.stall_timeout = config.download_stall_window;
  b.stall_min_bytes = config.download_min_bytes_per_window;
  b.max_body = max_bytes;
  b.stop = std::move(stop);
  return b;
}

void apply_bounds(http::Request& request, const TransferBounds& bounds) {
  request.connect_timeout = bounds.connect_timeout;
  request.stall_timeout = bounds.stall_timeout;
  request.stall_min_bytes = bounds.stall_min_bytes;
  request.total_timeout = bounds.total_timeout;
  request.max_body = bounds.max_body;
  request.stop = bounds.stop;
}

FetchOutcome fetch_whole(http::Request request, const TransferBounds& bounds) {
  apply_bounds(request, bounds);
  // Once the answer's headers are in, the answer has begun: a failure after that is its body
  // being cut off (also before the first body byte), not the request failing.
  bool started = false;
  auto previous_headers = std::move(request.on_headers);
  request.on_headers = [&started, previous_headers](int status) {
    started = true;
    if (previous_headers) previous_headers(status);
  };
  auto previous = std::move(request.on_progress);
  request.on_progress = [&started, previous](std::uint64_t received, std::uint64_t total) {
    if (received > 0 || total > 0) started = true;
    return previous ? previous(received, total) : true;
  };
  FetchOutcome out;
  auto sent = http::send(request);
  if (sent) {
    out.response = std::move(sent).value();
  } else {
    out.error = sent.error_text();
    out.answer_started = started;
  }
  return out;
}

Result<InPlaceManifest> parse_inplace_manifest(std::string_view body) {
  NESTORA_TRY(doc, json::Document::parse(body));
  NESTORA_TRY(root, doc->root());

  InPlaceManifest m;
  NESTORA_TRY(version, root->string("version"));
  m.version = std::move(version).value();

  NESTORA_TRY(supervisor, root->optional_object("supervisor"));
  // The outer value is the read's success, the inner one the member's presence. Without the block
  // m.supervisor stays empty and parsing still succeeds.
  if (*supervisor) {
    NESTORA_TRY(block, read_supervisor(**supervisor));
    m.supervisor = std::move(block).value();
  }

  // null stands for "absent" only where a member is declared nullable; a null flag is a
  // wrong type.
  if (auto it = root->raw().find("desktop_changed");
      it != root->raw().end() && it->is_null() && !doc->duplicated("/desktop_changed")) {
    return Error{"invalid type: null, expected a boolean at /desktop_changed"};
  }
  // A missing flag reads as false, which leaves the in-place path open. A flag given twice skips
  // the null test above and is left to this read.
  NESTORA_TRY(changed, root->optional_boolean("desktop_changed"));
  m.desktop_changed = changed->value_or(false);
  return m;
}

Result<InPlaceManifest> fetch_inplace_manifest(const std::string& url, const TransferBounds& bounds) {
  http::Request request;
  request.url = url;
  auto got = fetch_whole(std::move(request), bounds);
  // The start of the answer decides the prefix: a body cut off halfway is reported as a parse
  // error, a refused connection as a fetch error.
  if (!got.response) return Error{(got.answer_started ? "manifest parse: " : "manifest fetch: ") + got.error};
  auto manifest = parse_inplace_manifest(got.response->body);
  if (!manifest) return wrap("manifest parse", manifest.error());
  return manifest;
}

}  // namespace nestora
