/*
 * Checks that an artifact was signed with the configured minisign key. Signature and key arrive as
 * base64 of whole minisign files, are decoded and parsed into fixed-size fields, and then two
 * Ed25519 checks follow: one over the BLAKE2b digest of the artifact, one over the signature
 * joined with its trusted comment. verify_artifact does this for bytes held in memory.
 * ArtifactVerifier does it for a stream: begin parses, update hashes each piece, finish runs the
 * checks. Both routes carry the same steps separately, so a change to one belongs in the other
 * too.
 */
#include "update/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "core/base64.h"
#include "core/text.h"

namespace nestora {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// sodium_init returns 0 the first time, 1 when the library is already set up and -1 on failure,
// hence the test for >= 0. The outcome is kept, so a failure is not retried.
bool init_sodium() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = sodium_init() >= 0; });
  return ready;
}

// Splits a public key file at LF and drops the CRs that end a line, so a key saved with CRLF
// line ends still reads. Returns false when fewer than `count` lines are present; the last line
// may lack its line end, anything after `count` lines is ignored.
template <std::size_t N>
bool take_lines(std::string_view text, std::array<std::string_view, N>& lines) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < N; ++i) {
    if (pos > text.size()) return false;
    std::size_t end = text.find('\n', pos);
    const bool last = end == std::string_view::npos;
    if (last) {
      // With two lines wanted, "a\nb" is accepted and "a" alone is not. "a\n" yields an empty
      // second line, which decode_fixed then refuses for its length.
      if (i + 1 < N) return false;
      end = text.size();
    }
    std::string_view line = text.substr(pos, end - pos);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines[i] = line;
    pos = end + 1;
  }
  return true;
}

// Line limits of the minisign tool's signature reader, in bytes before the LF with any CRs
// counted. A signature line holds its 100 base64 characters and at most one CR.
constexpr std::size_t kUntrustedLineMax = 1022;
constexpr std::size_t kSignatureLineMax = 101;
constexpr std::size_t kTrustedLineMax = 8190;

std::string_view without_trailing_crs(std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Insists on exactly N decoded bytes, so callers can copy from fixed offsets without further
// bounds checks. `what` names the line in the error text.
template <std::size_t N>
Result<std::array<std::uint8_t, N>> decode_fixed(std::string_view line, std::string_view what) {
  auto raw = base64_decode_strict(line);
  if (!raw) return Error{std::string(what) + ": " + raw.error_text()};
  if (raw->size() != N) {
    return Error{std::string(what) + ": " + std::to_string(N) + " bytes expected, got " + std::to_string(raw->size())};
  }
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>((*raw)[i]);
  return out;
}

}  // namespace

Result<void> check_utf8(std::string_view s) {
  // The length of the valid prefix is also the offset of the first bad byte; it equals the size
  // only when the whole text is valid.
  if (auto bad = text::valid_utf8_prefix(s); bad != s.size()) {
    return Error{"invalid UTF-8 sequence at byte " + std::to_string(bad)};
  }
  return ok();
}

// Prints the bytes last to first, as a little-endian number is written: 01 02 03 04 05 06 07 08
// becomes "0807060504030201".
std::string key_id_hex(const MinisignKeyId& id) {
  std::string out;
  char buf[3];
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    std::snprintf(buf, sizeof buf, "%02X", *it);
    out += buf;
  }
  return out;
}

// The comment line must be there but its text is not examined. The key line decodes to 42 bytes: 2
// for the algorithm, 8 for the key id, 32 for the key.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  std::array<std::string_view, 2> lines;
  if (!take_lines(text, lines)) return Error{"public key file must have a comment line and a key line"};
  auto raw = decode_fixed<42>(lines[1], "key line");
  if (!raw) return raw.error();
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return Error{"unsupported public key algorithm"};
  MinisignPublicKey key;
  std::copy(raw->begin() + 2, raw->begin() + 10, key.key_id.begin());
  std::copy(raw->begin() + 10, raw->end(), key.key.begin());
  return key;
}

// Reads a signature file by the minisign tool's line rules, except where the tool would let
// through bytes that no signature covers: it ends the trusted comment and the global signature
// at a CR (or NUL) and ignores what follows, and reads no further than the fourth line. Here a
// trusted comment holds no CR, and nothing but line ends may follow the global signature.
Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  // The tool reads lines as C strings: a NUL inside a line cuts it short or makes it too long.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return Error{"NUL byte at offset " + std::to_string(nul)};
  }
  // Only these three lines need an LF. The fourth is whatever remains, so a file without a final
  // line end is still read.
  std::array<std::string_view, 3> lines;
  std::size_t pos = 0;
  for (auto& line : lines) {
    const std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) return Error{"signature file must have four lines"};
    line = text.substr(pos, end - pos);
    pos = end + 1;
  }
  const std::string_view rest = text.substr(pos);
  // A text that stops right after the third LF has no fourth line.
  if (rest.empty()) return Error{"signature file must have four lines"};

  if (lines[0].size() > kUntrustedLineMax) {
    return Error{"untrusted comment line longer than " + std::to_string(kUntrustedLineMax) + " bytes"};
  }
  if (!lines[0].starts_with(kUntrustedPrefix)) {
    return Error{"untrusted comment line must start with \"untrusted comment: \""};
  }

  // Measured before the CRs are dropped: 100 characters and one CR make 101 and pass, while a
  // second CR makes 102 and is refused.
  if (lines[1].size() > kSignatureLineMax) {
    return Error{"signature line longer than " + std::to_string(kSignatureLineMax) + " bytes"};
  }
  // The 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature; in base64
  // that is 25 groups of four, the 100 characters allowed above.
  auto raw = decode_fixed<74>(without_trailing_crs(lines[1]), "signature line");
  if (!raw) return raw.error();
  MinisignSignature sig;
  // The case of the second letter tells the two kinds apart: "ED" signs a digest, "Ed" the data
  // itself. The older kind is still parsed, so that the verification step can refuse it with an
  // error of its own.
  if ((*raw)[0] == 'E' && (*raw)[1] == 'D') {
    sig.prehashed = true;
  } else if ((*raw)[0] == 'E' && (*raw)[1] == 'd') {
    sig.prehashed = false;
  } else {
    return Error{"unsupported signature algorithm"};
  }
  std::copy(raw->begin() + 2, raw->begin() + 10, sig.key_id.begin());
  std::copy(raw->begin() + 10, raw->end(), sig.signature.begin());

  if (lines[2].size() > kTrustedLineMax) {
    return Error{"trusted comment line longer than " + std::to_string(kTrustedLineMax) + " bytes"};
  }
  if (!lines[2].starts_with(kTrustedPrefix)) {
    return Error{"trusted comment line must start with \"trusted comment: \""};
  }
  // Neither the prefix nor the line end is part of what the global signature covers, so both go
  // before the comment is stored.
  const std::string_view comment = without_trailing_crs(lines[2].substr(kTrustedPrefix.size()));
  if (const auto cr = comment.find('\r'); cr != std::string_view::npos) {
    return Error{"CR inside the trusted comment at byte " + std::to_string(cr)};
  }
  // A copy, because ArtifactVerifier keeps the signature after the decoded text it was parsed from
  // is gone.
  sig.trusted_comment = std::string(comment);

  // Without a line end find_first_of gives npos, which min turns into the size, so the whole rest
  // is the signature. "X\r\n\n" passes the next test with X as the signature; "X\ny" does not.
  const std::size_t global_end = std::min(rest.find_first_of("\r\n"), rest.size());
  if (rest.find_first_not_of("\r\n", global_end) != std::string_view::npos) {
    return Error{"only line ends may follow the global signature line"};
  }
  auto global = decode_fixed<64>(rest.substr(0, global_end), "global signature line");
  if (!global) return global.error();
  sig.global_signature = *global;
  return sig;
}

// Reports the first check that fails. The cheap ones, on signature kind and key id, come before
// the data is hashed. `data` must be the complete artifact.
Result<void> minisign_verify(std::string_view data, const MinisignSignature& sig, const MinisignPublicKey& key) {
  if (!init_sodium()) return Error{"the crypto library could not be initialised"};
  if (!sig.prehashed) return Error{"legacy signature refused: only pre-hashed signatures are accepted"};
  // The id only says which key was used and proves nothing by itself; comparing it gives a wrong
  // key a clearer error than a failed signature would.
  if (sig.key_id != key.key_id) {
    return Error{"signature key id " + key_id_hex(sig.key_id) + " does not match public key id " +
                 key_id_hex(key.key_id)};
  }

  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  static_assert(crypto_generichash_BYTES_MAX == 64);
  crypto_generichash_state state;
  // No key, and the full 64 bytes of output. BLAKE2b mixes the output length into the hash, so
  // another length would give a different digest, not a shortened one, and no signature would
  // match.
  crypto_generichash_init(&state, nullptr, 0, digest.size());
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  crypto_generichash_final(&state, digest.data(), digest.size());
  if (crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(), key.key.data()) != 0) {
    return Error{"signature verification failed"};
  }

  // The second signature covers the 64 raw signature bytes followed by the comment, which ties the
  // comment to this one artifact. The explicit length matters: the bytes may contain zeros.
  std::string signed_comment(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  signed_comment += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  key.key.data()) != 0) {
    return Error{"trusted comment signature verification failed"};
  }
  return ok();
}

// Works through the signature first, then the key, then the artifact. Each failure is wrapped with
// the name of its step, so a bad key setting can be told from a bad signature in the manifest.
Result<void> verify_artifact(const ArtifactCheck& check) {
  auto sig_text = base64_decode_strict(check.signature);
  if (!sig_text) return wrap("signature base64 decode", sig_text.error());
  if (auto u = check_utf8(*sig_text); !u) return wrap("signature utf8", u.error());
  auto sig = parse_minisign_signature(*sig_text);
  if (!sig) return wrap("signature decode", sig.error());

  auto key_text = base64_decode_strict(check.public_key);
  if (!key_text) return wrap("pubkey base64 decode", key_text.error());
  if (auto u = check_utf8(*key_text); !u) return wrap("pubkey utf8", u.error());
  auto key = parse_minisign_public_key(*key_text);
  if (!key) return wrap("pubkey decode", key.error());

  if (auto v = minisign_verify(check.bytes, *sig, *key); !v) return wrap("verify", v.error());
  return ok();
}

// hash_state lays the library's state over a raw 384-byte array. This stops the build if a
// libsodium version needs more room or a stricter alignment than that.
static_assert(sizeof(crypto_generichash_state) <= 384 && alignof(crypto_generichash_state) <= 64);

namespace {
// The state is plain bytes (no pointers into itself), so the verifier may be moved.
crypto_generichash_state* hash_state(std::array<unsigned char, 384>& raw) {
  return reinterpret_cast<crypto_generichash_state*>(raw.data());
}
}  // namespace

// Reads signature and key before a single artifact byte is hashed, so malformed input shows up at
// the start. The signature kind and the key id are compared only in finish.
Result<ArtifactVerifier> ArtifactVerifier::begin(std::string_view signature, std::string_view public_key) {
  auto sig_text = base64_decode_strict(signature);
  if (!sig_text) return wrap("signature base64 decode", sig_text.error());
  if (auto u = check_utf8(*sig_text); !u) return wrap("signature utf8", u.error());
  auto sig = parse_minisign_signature(*sig_text);
  if (!sig) return wrap("signature decode", sig.error());

  auto key_text = base64_decode_strict(public_key);
  if (!key_text) return wrap("pubkey base64 decode", key_text.error());
  if (auto u = check_utf8(*key_text); !u) return wrap("pubkey utf8", u.error());
  auto key = parse_minisign_public_key(*key_text);
  if (!key) return wrap("pubkey decode", key.error());

  if (!init_sodium()) return Error{"verify: the crypto library could not be initialised"};
  ArtifactVerifier v(std::move(sig).value(), *key);
  // The digest length fixed here must be the one finish asks for; both use the 64-byte maximum.
  crypto_generichash_init(hash_state(v.state_), nullptr, 0, crypto_generichash_BYTES_MAX);
  return v;
}

// Pieces must come in the artifact's order and without gaps. How it is cut does not matter: "ab"
// then "c" hashes the same as "abc".
void ArtifactVerifier::update(std::string_view bytes) {
  crypto_generichash_update(hash_state(state_), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Call once, after the last update, since taking the digest ends the hash state. Until this
// succeeds, nothing passed to update has been verified.
Result<void> ArtifactVerifier::finish() {
  // The texts bear the "verify: " prefix themselves, which verify_artifact adds by wrapping the
  // error of minisign_verify.
  if (!sig_.prehashed) return Error{"verify: legacy signature refused: only pre-hashed signatures are accepted"};
  if (sig_.key_id != key_.key_id) {
    return Error{"verify: signature key id " + key_id_hex(sig_.key_id) + " does not match public key id " +
                 key_id_hex(key_.key_id)};
  }
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash_final(hash_state(state_), digest.data(), digest.size());
  if (crypto_sign_verify_detached(sig_.signature.data(), digest.data(), digest.size(), key_.key.data()) != 0) {
    return Error{"verify: signature verification failed"};
  }
  // Same layout as in minisign_verify: the raw signature first, then the comment without prefix or
  // line end.
  std::string signed_comment(reinterpret_cast<const char*>(sig_.signature.data()), sig_.signature.size());
  signed_comment += sig_.trusted_comment;
  if (crypto_sign_verify_detached(sig_.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  key_.key.data()) != 0) {
    return Error{"verify: trusted comment signature verification failed"};
  }
  return ok();
}

}  // namespace nestora
