// The release manifest reader: whatever the body, an answer and no crash; what it accepts
// agrees with the document it came from.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "core/json_strict.h"
#include "update/manifest.h"

using nestora::fuzz::check;

// Refused bodies need only a printable error text. An accepted body is parsed again as a plain
// document, and the manifest's fields are compared with it one by one. The order matters: the
// document must be known to be an object before its members are looked up, and the supervisor
// block must be present on both sides before its platforms are read.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto manifest = nestora::parse_inplace_manifest(body);
  if (!manifest) {
    check(nestora::fuzz::printable_error(manifest.error_text()), "error text unfit", manifest.error_text());
    return 0;
  }
  auto doc = nestora::json::Document::parse(body);
  check(doc.ok() && doc->value().is_object(), "accepted a body that is no JSON object");
  const auto& root = doc->value();
  for (const char* member : {"/version", "/supervisor", "/desktop_changed"}) {
    check(!doc->duplicated(member), "accepted a repeated member", member);
  }
  check(root.at("version").is_string() && root.at("version").get<std::string>() == manifest->version, "version differs",
        manifest->version);
  // Only the JSON value true counts; a missing member, null or the string "true" gives false here.
  const bool changed = root.contains("desktop_changed") && root.at("desktop_changed") == true;
  check(manifest->desktop_changed == changed, "desktop_changed differs");
  // An explicit null counts as no supervisor, the same as leaving the member out.
  const bool has_supervisor = root.contains("supervisor") && !root.at("supervisor").is_null();
  check(manifest->supervisor.has_value() == has_supervisor, "supervisor block differs");
  if (!has_supervisor) return 0;
  const auto& platforms = root.at("supervisor").at("platforms");
  // The loop below goes from the manifest to the document, so a platform the reader dropped would
  // show only in this count.
  check(platforms.size() == manifest->supervisor->platforms.size(), "platform count differs");
  for (const auto& [key, entry] : manifest->supervisor->platforms) {
    // A key given twice keeps the later entry.
    check(platforms.at(key).at("url") == entry.url && platforms.at(key).at("signature") == entry.signature,
          "platform entry differs", key);
  }
  return 0;
}
