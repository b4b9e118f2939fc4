// The artifact check with a fixed release key. Input: the signature member, a NUL, the
// artifact bytes. A leading "r" gives the decoded signature file instead, which the target
// encodes, so that mutations reach the signature file's own reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "update/minisign.h"

namespace {

using nestora::fuzz::check;

// A key made for these tests only; its secret half signed the seeds and is not kept.
constexpr std::string_view kPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgOTdBODczRjY2OUQ1Q0RBNQpSV1NsemRWcDluT29sL0xBTzBuaGRIUXZJblA5NX"
    "Nud205dFNEcEQreVNzRVUrSGU3UTBHWmsrUQo=";

// The artifacts that key signed (seeds in the corpus); nothing else may pass.
constexpr std::string_view kSigned[] = {"supervisor build\n", ""};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto nul = input.find('\0');
  std::string_view signature = input.substr(0, nul);
  const std::string_view bytes = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
  std::string encoded;
  if (!signature.empty() && signature.front() == 'r') {
    encoded = nestora::base64_encode(signature.substr(1));
    signature = encoded;
  }

  auto verdict = nestora::verify_artifact({bytes, signature, kPublicKey});
  if (verdict) {
    bool known = false;
    for (auto s : kSigned) known = known || s == bytes;
    check(known, "unsigned bytes verified");
    return 0;
  }
  const std::string& text = verdict.error_text();
  bool prefixed = false;
  for (std::string_view step : {"signature base64 decode: ", "signature utf8: ", "signature decode: ", "verify: "}) {
    prefixed = prefixed || text.rfind(step, 0) == 0;
  }
  check(prefixed, "error without its step", text);
  check(nestora::fuzz::printable_error(text), "error text unfit", text);
  return 0;
}
