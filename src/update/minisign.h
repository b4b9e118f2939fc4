// Checking a downloaded artifact against a minisign signature with the release public key.
//
// Formats (as the minisign tool writes them; lines end in LF or CRLF):
//   public key file   untrusted comment line
//                     base64 of "Ed" ‖ key id (8 bytes) ‖ Ed25519 public key (32 bytes)
//   signature file    untrusted comment line ("untrusted comment: …")
//                     base64 of "ED" ‖ key id (8) ‖ Ed25519 signature of BLAKE2b-512(data) (64)
//                     "trusted comment: " ‖ text
//                     base64 of the Ed25519 signature of (signature bytes ‖ trusted comment text)
// Only pre-hashed ("ED") signatures are accepted; legacy ("Ed") ones, which sign the raw data,
// are read but refused at verification.
//
// A signature file is read by the minisign tool's line rules (its line length limits, CRs at a
// line's end dropped, no NUL), and the tool accepts a signature file wherever we do. We refuse a
// few that it accepts: legacy signatures; text that is not UTF-8; base64 that is not canonical;
// anything but line ends after the global signature; text after a CR on the trusted comment
// line. tests/update/minisign_differential_test.cpp holds the full list, with the reasons.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base64.h"  // the signature and key arrive as base64
#include "core/result.h"

namespace nestora {

// Error text names the offset of the first byte that is not UTF-8.
Result<void> check_utf8(std::string_view text);

using MinisignKeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
  MinisignKeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = true;  // "ED"; false for a legacy "Ed" signature
  MinisignKeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// The key id as 16 upper-case hex digits, most significant byte first (minisign prints the
// same number, without leading zeros).
std::string key_id_hex(const MinisignKeyId& id);

// Refuses legacy signatures, then checks the key id, the signature over the data's digest and
// the signature over the trusted comment, in that order.
Result<void> minisign_verify(std::string_view data, const MinisignSignature& sig, const MinisignPublicKey& key);

struct ArtifactCheck {
  std::string_view bytes;       // the downloaded artifact
  std::string_view signature;   // base64 of the whole signature file
  std::string_view public_key;  // base64 of the whole public key file (the build's release key)
};

// Every failure starts with the step that failed ("signature base64 decode: …", "verify: …").
// The public key is decoded after the signature on purpose: a damaged built-in key must not
// hide what is wrong with a signature.
Result<void> verify_artifact(const ArtifactCheck& check);

// The same checks and error texts as verify_artifact for an artifact too large to hold in
// memory: its bytes are hashed as they pass, in any number of pieces. Only pre-hashed
// signatures can be checked this way, which is all verify_artifact accepts anyway.
class ArtifactVerifier {
 public:
  // Decodes the signature and the key: "signature base64 decode: …", "pubkey decode: …", …
  static Result<ArtifactVerifier> begin(std::string_view signature, std::string_view public_key);
  void update(std::string_view bytes);
  // "verify: …" when the bytes passed to update are not what the key signed.
  Result<void> finish();

 private:
  ArtifactVerifier(MinisignSignature sig, MinisignPublicKey key) : sig_(std::move(sig)), key_(key) {}
  MinisignSignature sig_;
  MinisignPublicKey key_;
  alignas(64) std::array<unsigned char, 384> state_{};  // the crypto library's hash state
};

}  // namespace nestora
