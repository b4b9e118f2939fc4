// Our signature checks against the minisign tool's own verdict on generated signature files.
//
// Keys and signatures come from the tool (minisign -G -W, minisign -S -H). Each case damages or
// rewrites one signature file in one of the classes below; where a class needs a trusted comment
// that the tool would never sign (a CR, a NUL, bytes that are not UTF-8), the test signs it
// itself with the tool's secret key. Every file then goes to `minisign -V` and to
// verify_artifact, and the two verdicts are compared with the table, which names every place
// where ours is meant to differ and why.
#include <sodium.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "support/child_process.h"
#include "update/minisign.h"

// The minisign command is a POSIX program here, run through /bin/sh.
#ifndef _WIN32
namespace nestora {
namespace {

namespace fs = std::filesystem;
using update_test::MinisignTool;
using update_test::run;
using update_test::write_file;

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int kCasesPerClass = 14;

enum class Verdict { accept, refuse, as_tool };

const char* verdict_name(bool accepted) { return accepted ? "accepts" : "refuses"; }

// A signature file taken apart so that each case can rewrite one piece of it.
struct SigFile {
  std::string untrusted;  // the whole first line, prefix included
  std::string eol_untrusted = "\n";
  std::string sig_line;  // base64
  std::string eol_sig = "\n";
  std::string comment;  // the text after "trusted comment: "
  std::string eol_comment = "\n";
  std::string global_line;  // base64
  std::string tail = "\n";  // everything after the global signature

  std::string text() const {
    return untrusted + eol_untrusted + sig_line + eol_sig + "trusted comment: " + comment + eol_comment + global_line +
           tail;
  }
};

SigFile split(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  if (lines.size() != 4 || !lines[2].starts_with("trusted comment: ")) {
    throw std::runtime_error("unexpected signature file from minisign:\n" + text);
  }
  return {.untrusted = lines[0], .sig_line = lines[1], .comment = lines[2].substr(17), .global_line = lines[3]};
}

std::string decode(std::string_view b64) {
  auto raw = base64_decode_strict(b64);
  if (!raw) throw std::runtime_error("test material is not base64: " + raw.error_text());
  return *raw;
}

// The secret half of a key made with -W (no password): the file's second line is
// "Ed" ‖ kdf "\0\0" ‖ "B2" ‖ salt (32) ‖ limits (16) ‖ key id (8) ‖ Ed25519 secret key (64) ‖ checksum.
std::string secret_key(const fs::path& sec) {
  const std::string text = support::read_file(sec);
  const std::string line = text.substr(text.find('\n') + 1, text.find('\n', text.find('\n') + 1) - text.find('\n') - 1);
  const std::string raw = decode(line);
  if (raw.size() != 158 || raw.compare(0, 4, std::string("Ed\0\0", 4)) != 0) {
    throw std::runtime_error("secret key is not an unencrypted minisign key");
  }
  return raw.substr(62, crypto_sign_SECRETKEYBYTES);
}

// Everything one run needs: two keys, a few artifacts and the tool's signatures of them.
struct Material {
  struct Artifact {
    fs::path path;
    std::string bytes;
    SigFile sig;         // pre-hashed, by the release key
    std::string legacy;  // the tool's legacy signature of the same bytes
  };
  MinisignTool::Keys release, other;
  std::string release_secret;
  std::vector<Artifact> artifacts;
};

// One generated case: what the tool and verify_artifact get.
struct Case {
  std::string signature;  // the signature file's text
  fs::path data;          // file for the tool
  std::string bytes;      // the same bytes for us
  const MinisignTool::Keys* key = nullptr;
};

class Gen {
 public:
  Gen(std::mt19937_64& rng, const Material& m, const fs::path& dir) : rng_(rng), m_(m), dir_(dir) {}

  std::size_t pick(std::size_t lo, std::size_t hi) { return std::uniform_int_distribution<std::size_t>(lo, hi)(rng_); }
  bool coin() { return pick(0, 1) == 1; }
  // A size for a limit: the limit itself, one close to it or one anywhere up to `far`.
  std::size_t near(std::size_t far, std::size_t close, std::size_t limit) {
    switch (pick(0, 2)) {
      case 0: return limit;
      case 1: return pick(std::min(close, limit), std::max(close, limit));
      default: return pick(std::min(far, limit), std::max(far, limit));
    }
  }

  // Printable ASCII, tab included; never CR, LF or NUL.
  std::string ascii(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(pick(0, 20) == 0 ? '\t' : static_cast<char>(pick(0x20, 0x7e)));
    return s;
  }
  // UTF-8 text of exactly n bytes (one-byte characters fill what a longer one would overrun).
  std::string utf8(std::size_t n) {
    static const std::vector<std::string> wide = {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xd0\x96"};
    std::string s;
    while (s.size() < n) {
      const auto& w = wide[pick(0, wide.size() - 1)];
      if (pick(0, 3) == 0 && s.size() + w.size() <= n) {
        s += w;
      } else {
        s += ascii(1);
      }
    }
    return s;
  }

  const Material::Artifact& artifact() { return m_.artifacts[pick(0, m_.artifacts.size() - 1)]; }

  // The global signature over the artifact's signature and `comment`, made with the release key.
  std::string resign(const SigFile& sig, std::string_view comment) const {
    std::string message = decode(sig.sig_line).substr(10);
    message += comment;
    std::array<unsigned char, crypto_sign_BYTES> out{};
    crypto_sign_detached(out.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         reinterpret_cast<const unsigned char*>(m_.release_secret.data()));
    return base64_encode(std::string_view(reinterpret_cast<const char*>(out.data()), out.size()));
  }

  Case of(const Material::Artifact& a, const SigFile& sig) { return of(a, sig.text()); }
  Case of(const Material::Artifact& a, std::string text) {
    return {.signature = std::move(text), .data = a.path, .bytes = a.bytes, .key = &m_.release};
  }

  // Same data in a file of the case's own.
  Case with_data(std::string bytes, std::string signature) {
    const fs::path p = dir_ / ("data" + std::to_string(++files_) + ".bin");
    write_file(p, bytes);
    return {.signature = std::move(signature), .data = p, .bytes = std::move(bytes), .key = &m_.release};
  }

  const Material& material() const { return m_; }

 private:
  std::mt19937_64& rng_;
  const Material& m_;
  fs::path dir_;
  int files_ = 0;
};

// Sets padding bits that a canonical encoding leaves zero in the last character before "=".
std::string non_canonical(std::string b64, Gen& g) {
  const std::size_t at = b64.find('=') - 1;
  const unsigned bits = b64.ends_with("==") ? 0x0F : 0x03;
  const auto value = static_cast<unsigned>(kAlphabet.find(b64[at]));
  b64[at] = kAlphabet[value | static_cast<unsigned>(g.pick(1, bits))];
  return b64;
}

// A base64 line with one character changed to another data character, away from the
// characters whose padding bits a change could touch.
std::string one_char_changed(std::string b64, Gen& g) {
  const std::size_t last = b64.find('=') - 1;
  const std::size_t at = g.pick(0, last - 1);
  char c;
  do c = kAlphabet[g.pick(0, 63)];
  while (c == b64[at]);
  b64[at] = c;
  return b64;
}

struct Class {
  std::string name;
  Verdict tool;       // as_tool: either, depending on the case
  Verdict ours;       // as_tool: the same as the tool, case by case
  std::string error;  // how our error text starts where ours refuses
  std::string why;    // the reason where ours differs from the tool
  std::function<Case(Gen&)> make;
};

std::vector<Class> classes() {
  using V = Verdict;
  const auto A = V::accept;
  const auto R = V::refuse;
  return {
      // ---- where the two agree ----
      {"as the tool wrote it", A, A, "", "",
       [](Gen& g) {
         const auto& a = g.artifact();
         return g.of(a, a.sig);
       }},
      {"CRLF line ends", A, A, "", "",
       [](Gen& g) {
         const auto& a = g.artifact();
         SigFile s = a.sig;
         s.eol_untrusted = s.eol_sig = s.eol_comment = s.tail = "\r\n";
         return g.of(a, s);
       }},
      {"no line end after the global signature", A, A, "", "",
       [](Gen& g) {
         const auto& a = g.artifact();
         SigFile s = a.sig;
         s.tail.clear();
         return g.of(a, s);
       }},
      {"only CRs and LFs after the global signature", A, A, "", "",
       [](Gen& g) {
         const auto& a = g.artifact();
         SigFile s = a.sig;
         s.tail.clear();
         for (std::size_t i = g.pick(1, 5); i > 0; --i) s.tail += g.coin() ? "\r" : "\n";
         return g.of(a, s);
       }},
      {"trusted comment re-signed: UTF-8 text up to a line of 8,190 bytes", A, A, "", "",
       [](Gen& g) {
         const auto& a = g.artifact();
         SigFile s = a.sig;
         const bool crlf = g.coin();
         const std::size_t room = 8190 - 17 - (crlf ? 1 : 0);
         s.comment = g.utf8(g.near(0, room - 3, room));
         if (crlf) s.eol_comment = "\r\n";
         s.global_line = g.resign(s, s.comment);
         return g.of(a, s);
       }},
      {"trusted comment line ending in several CRs", A, A, "", "",
       [](Gen& g) {
         const auto& a = g.artifact();
         SigFile s = a.sig;
         s.eol_comment = std::string(g.pick(2, 4), '\r') + "\n";
         return g.of(a, s);
       }},
      {"untrusted comment up to a line of 1,022 bytes, CRs inside", A, A, "", "",
       [](Gen& g) {
         const auto& a = g.artifact();
         SigFile s = a.sig;
         const std::size_t text = g.near(20, 1015, 1022) - 19 - 1;
         const std::size_t before = g.pick(0, text);
         s.untrusted = "untrusted comment: " + g.utf8(before) + "\r" + g.utf8(text - before);
         return g.of(a, s);
       }},
      {"one byte of the data changed", R, R, "verify: signature verification failed", "",
       [](Gen& g) {
         const Material::Artifact* a = &g.artifact();
         while (a->bytes.empty()) a = &g.artifact();
         std::string bytes = a->bytes;
         bytes[g.pick(0, bytes.size() - 1)] ^= static_cast<char>(1u << g.pick(0, 7));
         return g.with_data(std::move(bytes), a->sig.text());
       }},
      {"checked with another key", R, R, "verify: signature key id ", "",
       [](Gen& g) {
         const auto& a = g.artifact();
         Case c = g.of(a, a.sig);
         c.key = &g.material().other;
         return c;
       }},
      {"trusted comment changed, not re-signed", R, R, "verify: trusted comment signature verification failed", "",
       [](Gen& g) {
         const auto& a = g.artifact();
         SigFile s = a.sig;
         s.comment += g.ascii(g.pick(1, 10));
         return g.of(a, s);
       }},
      {"one character of a signature line changed", V::as_tool, V::as_tool, "", "",
       [](Gen& g) {
         const auto& a = g.artifact();
         SigFile s = a.sig;
         if (g.coin()) {
           s.sig_line = one_char_changed(s.sig_line, g);
         } else {
           s.global_line = one_char_changed(s.global_line, g);
         }
         return g.of(a, s);
       }},

      // ---- the tool's line rules, which ours follows ----
      {"signature line ending in CR CR LF", R, R, "signature decode: signature line longer than 101 bytes", "",
       [](Gen& g) {
         const auto& a = g.artifact();
         SigFile s = a.sig;
         s.eol_sig = std::string(g.pick(2, 4), '\r') + "\n";
         return g.of(a, s);
       }},
      {"untrusted comment line of 1,023 bytes or more", R, R,
       "signature decode: untrusted comment line longer than 1022 bytes", "",
       [](Gen& g) {
         const auto& a = g.artifact();
         SigFile s = a.sig;
         const std::size_t len = g.near(4000, 1030, 1023);
         s.untrusted = "untrusted comment: " + g.ascii(len - 19);
         if (g.coin()) {  // the CR of a CRLF counts too
           s.untrusted.pop_back();
           s.eol_untrusted = "\r\n";
         }
         return g.of(a, s);
       }},
      {"NUL in the untrusted comment", R, R, "signature decode: NUL byte at offset ", "",
       [](Gen& g) {
         const auto& a = g.artifact();
         SigFile s = a.sig;
         s.untrusted.insert(g.pick(19, s.untrusted.size()), 1, '\0');
         return g.of(a, s);
       }},
      {"trusted comment line of 8,191 bytes or more, re-signed", R, R,
       "signature decode: trusted comment line longer than 8190 bytes", "",
       [](Gen& g) {
         const auto& a = g.artifact();
         SigFile s = a.sig;
         const std::size_t len = g.near(20000, 8200, 8191);
         s.comment = g.ascii(len - 17);
         s.global_line = g.resign(s, s.comment);
         return g.of(a, s);
       }},
      {"CR inside a signed trusted comment", R, R, "signature decode: CR inside the trusted comment", "",
       [](Gen& g) {
         const auto& a = g.artifact();
         SigFile s = a.sig;
         s.comment = g.ascii(g.pick(0, 30)) + "\r" + g.ascii(g.pick(1, 30));
         s.global_line = g.resign(s, s.comment);
         return g.of(a, s);
       }},
      {"signed trusted comment ending in CR", R, R, "verify: trusted comment signature verification failed", "",
       [](Gen& g) {
         const auto& a = g.artifact();
         SigFile s = a.sig;
         s.comment = g.ascii(g.pick(0, 30)) + std::string(g.pick(1, 3), '\r');
         s.global_line = g.resign(s, s.comment);
         return g.of(a, s);
       }},
      {"NUL inside a signed trusted comment", R, R, "signature decode: NUL byte at offset ", "",
       [](Gen& g) {
         const auto& a = g.artifact();
         SigFile s = a.sig;
         s.comment = g.ascii(g.pick(0, 30)) + std::string(1, '\0') + g.ascii(g.pick(0, 30));
         s.global_line = g.resign(s, s.comment);
         return g.of(a, s);
       }},

      // ---- where ours refuses what the tool accepts ----
      {"non-canonical base64 in the signature line", A, R, "signature decode: signature line: non-canonical encoding",
       "base64 is canonical everywhere: each signature has one encoding",
       [](Gen& g) {
         const auto& a = g.artifact();
         SigFile s = a.sig;
         s.sig_line = non_canonical(s.sig_line, g);
         return g.of(a, s);
       }},
      {"non-canonical base64 in the global signature line", A, R,
       "signature decode: global signature line: non-canonical encoding",
       "base64 is canonical everywhere: each signature has one encoding",
       [](Gen& g) {
         const auto& a = g.artifact();
         SigFile s = a.sig;
         s.global_line = non_canonical(s.global_line, g);
         return g.of(a, s);
       }},
      {"NUL and more after the global signature", A, R, "signature decode: NUL byte at offset ",
       "the file is four lines: only line ends may follow the global signature, nothing the signatures "
       "do not cover (the tool stops reading at the NUL)",
       [](Gen& g) {
         const auto& a = g.artifact();
         SigFile s = a.sig;
         s.tail = std::string(1, '\0') + g.ascii(g.pick(0, 20)) + (g.coin() ? "\n" : "");
         return g.of(a, s);
       }},
      {"CR and more after the global signature", A, R,
       "signature decode: only line ends may follow the global signature line",
       "only line ends may follow the global signature (the tool stops reading at the CR)",
       [](Gen& g) {
         const auto& a = g.artifact();
         SigFile s = a.sig;
         s.tail = "\r" + g.ascii(g.pick(1, 20)) + "\n";
         return g.of(a, s);
       }},
      {"more lines after the global signature", A, R,
       "signature decode: only line ends may follow the global signature line",
       "the file is four lines; the tool reads four and ignores the rest",
       [](Gen& g) {
         const auto& a = g.artifact();
         SigFile s = a.sig;
         s.tail = "\n" + g.ascii(g.pick(1, 40)) + "\n";
         return g.of(a, s);
       }},
      {"trusted comment line `abc\\rdef` where `abc` was signed", A, R,
       "signature decode: CR inside the trusted comment",
       "the text after the CR is not covered by the signature (the tool ends the comment at the CR)",
       [](Gen& g) {
         const auto& a = g.artifact();
         SigFile s = a.sig;
         const std::string signed_part = g.ascii(g.pick(0, 30));
         s.global_line = g.resign(s, signed_part);
         s.comment = signed_part + "\r" + g.ascii(g.pick(1, 30));
         return g.of(a, s);
       }},
      {"legacy (not pre-hashed) signature", A, R, "verify: legacy signature refused",
       "only pre-hashed signatures are accepted",
       [](Gen& g) {
         const auto& a = g.artifact();
         return g.of(a, a.legacy);
       }},
      {"valid signature whose trusted comment is not UTF-8", A, R,
       "signature utf8: ", "the signature text must be UTF-8",
       [](Gen& g) {
         const auto& a = g.artifact();
         SigFile s = a.sig;
         s.comment = g.ascii(g.pick(0, 20)) + (g.coin() ? "\xff" : "\xc3\x28") + g.ascii(g.pick(0, 20));
         s.global_line = g.resign(s, s.comment);
         return g.of(a, s);
       }},
      {"untrusted comment that is not UTF-8", A, R, "signature utf8: ", "the signature text must be UTF-8",
       [](Gen& g) {
         const auto& a = g.artifact();
         SigFile s = a.sig;
         s.untrusted += g.coin() ? "\xed\xa0\x80" : "\xfe";  // a surrogate, a byte never used
         return g.of(a, s);
       }},
  };
}

std::string shown(const std::string& s) {
  std::string out;
  for (unsigned char c : s.substr(0, 400)) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += c == '\n' ? std::string("\\n\n") : std::string(buf);
    }
  }
  return s.size() > 400 ? out + "…" : out;
}

std::uint64_t seed() {
  // A fixed seed keeps runs repeatable; NESTORA_TEST_SEED explores others.
  const char* s = std::getenv("NESTORA_TEST_SEED");
  return s != nullptr ? std::strtoull(s, nullptr, 10) : 20261216u;
}

TEST(MinisignDifferential, OursAgreesWithTheToolExceptWhereTheTableSaysWhy) {
  ASSERT_GE(sodium_init(), 0);
  support::TempDir dir;
  MinisignTool tool(dir.path());
  std::mt19937_64 rng(seed());
  SCOPED_TRACE("seed " + std::to_string(seed()));

  Material m;
  m.release = tool.generate("release");
  m.other = tool.generate("other");
  m.release_secret = secret_key(m.release.sec);
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{777}, std::size_t{70'000}}) {
    Material::Artifact a;
    a.path = dir.path() / ("artifact" + std::to_string(m.artifacts.size()) + ".bin");
    for (std::size_t i = 0; i < size; ++i) a.bytes.push_back(static_cast<char>(rng()));
    write_file(a.path, a.bytes);
    const fs::path sig = a.path.string() + ".minisig";
    std::string comment = "build " + std::to_string(rng() % 100000) + " \xc3\xa9t\xc3\xa9";
    auto r = run(tool.tool(),
                 {"-S", "-H", "-s", m.release.sec.string(), "-m", a.path.string(), "-x", sig.string(), "-t", comment});
    ASSERT_EQ(r.code, 0) << r.output;
    a.sig = split(support::read_file(sig));
    a.legacy = tool.sign(m.release, a.path, /*legacy=*/true);
    m.artifacts.push_back(std::move(a));
  }

  // All cases first, then one shell runs the tool over all of them: a process per case is the
  // cost, so nothing else is started per case.
  struct Made {
    std::size_t cls;
    Case c;
    fs::path sig;
  };
  const auto table = classes();
  std::vector<Made> made;
  Gen gen(rng, m, dir.path());
  std::string script;
  for (std::size_t k = 0; k < table.size(); ++k) {
    for (int i = 0; i < kCasesPerClass; ++i) {
      Made x{k, table[k].make(gen), dir.path() / ("case" + std::to_string(made.size()) + ".minisig")};
      write_file(x.sig, x.c.signature);
      script += "'" + tool.tool().string() + "' -V -q -p '" + x.c.key->pub.string() + "' -m '" + x.c.data.string() +
                "' -x '" + x.sig.string() + "' >/dev/null 2>&1; echo $?\n";
      made.push_back(std::move(x));
    }
  }
  const fs::path script_file = dir.path() / "verify-all.sh";
  write_file(script_file, script);
  support::ChildProcess sh({.program = "/bin/sh", .args = {script_file.string()}, .env = {}, .cwd = std::nullopt});
  sh.close_stdin();
  ASSERT_EQ(sh.wait_exit(std::chrono::seconds(60)).value_or(-1), 0) << sh.output();
  std::istringstream codes(sh.stdout_text());

  std::map<std::size_t, int> agreed, differed;
  for (const auto& x : made) {
    const Class& cls = table[x.cls];
    int code = -1;
    ASSERT_TRUE(codes >> code) << "the tool's exit codes ran out";
    const bool tool_ok = code == 0;
    auto ours = verify_artifact(
        {.bytes = x.c.bytes, .signature = base64_encode(x.c.signature), .public_key = x.c.key->pub_base64()});
    SCOPED_TRACE(cls.name + "\n" + shown(x.c.signature));
    if (cls.tool != Verdict::as_tool) {
      EXPECT_EQ(tool_ok, cls.tool == Verdict::accept)
          << "minisign " << verdict_name(tool_ok) << " (exit " << code << ")";
    }
    const bool want = cls.ours == Verdict::as_tool ? tool_ok : cls.ours == Verdict::accept;
    EXPECT_EQ(ours.ok(), want) << "ours " << verdict_name(ours.ok()) << (ours.ok() ? "" : ": " + ours.error_text())
                               << "; minisign " << verdict_name(tool_ok)
                               << (cls.why.empty() ? "" : "; meant to differ: " + cls.why);
    if (!ours.ok() && !cls.error.empty()) {
      EXPECT_TRUE(ours.error_text().starts_with(cls.error)) << ours.error_text();
    }
    ++(ours.ok() == tool_ok ? agreed : differed)[x.cls];
  }
  // A class that claims a difference must show it, and one that claims none must show none.
  for (std::size_t k = 0; k < table.size(); ++k) {
    EXPECT_EQ(differed[k] > 0, !table[k].why.empty()) << table[k].name;
  }
}

}  // namespace
}  // namespace nestora
#endif
