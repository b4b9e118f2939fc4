#include "update/minisign.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "fixtures.h"
#include "support/child_process.h"

namespace nestora {
namespace {

namespace fs = std::filesystem;
using update_test::write_file;

#ifndef _WIN32
// Signatures made by the minisign command: a POSIX program here, started through the POSIX
// child-process fixture.
using update_test::MinisignTool;

std::string replace_once(std::string s, const std::string& from, const std::string& to) {
  auto at = s.find(from);
  if (at == std::string::npos) throw std::runtime_error("no `" + from + "` in text");
  return s.replace(at, from.size(), to);
}

std::string crlf(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::string first_lines(const std::string& s, int n) {
  std::size_t at = 0;
  for (int i = 0; i < n; ++i) at = s.find('\n', at) + 1;
  return s.substr(0, at);
}

// One artifact, the release key, a second key and the signatures the minisign tool made.
class VerifyArtifact : public ::testing::Test {
 protected:
  void SetUp() override {
    tool_.emplace(dir_.path());
    release_ = tool_->generate("release");
    other_ = tool_->generate("other");
    data_.reserve(70'000);
    for (int i = 0; i < 70'000; ++i) data_.push_back(static_cast<char>((i * 7919) % 251));
    artifact_ = dir_.path() / "artifact.bin";
    write_file(artifact_, data_);
    good_ = tool_->sign(release_, artifact_);
    legacy_ = tool_->sign(release_, artifact_, /*legacy=*/true);
    by_other_ = tool_->sign(other_, artifact_);
  }

  support::TempDir dir_;
  std::optional<MinisignTool> tool_;
  MinisignTool::Keys release_, other_;
  std::string data_;
  fs::path artifact_;
  std::string good_, legacy_, by_other_;
};

// The tool's verdict on each case, too; the generated comparison, with every class where ours
// differs, is in minisign_differential_test.cpp.
TEST_F(VerifyArtifact, AgreesWithTheMinisignToolOnTheseCases) {
  struct Case {
    std::string name;
    std::string signature;  // the manifest member: base64 of the signature file
    std::string data;
    std::string key;       // the built-in key: base64 of the key file
    std::string expected;  // prefix of the error; empty for success
    // Where we refuse what the tool accepts; of those differences these cases show two:
    // legacy signatures, and comments that are not UTF-8.
    bool tool_accepts_anyway = false;
  };
  const std::string key = release_.pub_base64();
  const std::string good = base64_encode(good_);
  std::string flipped = data_;
  flipped[1234] = static_cast<char>(flipped[1234] ^ 0x01);
  std::string line_break = good;
  line_break.insert(76, "\n");
  std::string damaged_key = key;
  damaged_key[20] = '!';
  const std::string valid_but_not_utf8 = tool_->sign(release_, artifact_, false, std::string("build \xff\xfe 7"));
  const std::string sig_line_start = good_.substr(good_.find('\n') + 1, 10);

  const std::vector<Case> cases = {
      {"valid pre-hashed signature", good, data_, key, ""},
      {"valid, CRLF line ends", base64_encode(crlf(good_)), data_, key, ""},
      {"valid, last line without its line end", base64_encode(good_.substr(0, good_.size() - 1)), data_, key, ""},
      {"legacy signature", base64_encode(legacy_), data_, key, "verify: ", true},
      {"signed with another key", base64_encode(by_other_), data_, key, "verify: "},
      {"changed bytes", good, flipped, key, "verify: "},
      {"changed trusted comment", base64_encode(replace_once(good_, "\ntrusted comment: ", "\ntrusted comment: x")),
       data_, key, "verify: "},
      {"base64 member with a line break", line_break, data_, key, "signature base64 decode: "},
      {"trusted comment changed to bytes that are not UTF-8",
       base64_encode(replace_once(good_, "\ntrusted comment: ", "\ntrusted comment: \xc3\x28")), data_, key,
       "signature utf8: "},
      {"valid signature whose comment is not UTF-8", base64_encode(valid_but_not_utf8), data_, key,
       "signature utf8: ", true},
      {"signature file cut after two lines", base64_encode(first_lines(good_, 2)), data_, key, "signature decode: "},
      {"signature line damaged", base64_encode(replace_once(good_, sig_line_start, "*" + sig_line_start.substr(1))),
       data_, key, "signature decode: "},
      {"damaged built-in key", good, data_, damaged_key, "pubkey base64 decode: "},
      {"damaged key behind a damaged signature", line_break, data_, damaged_key, "signature base64 decode: "},
      {"built-in key that is not UTF-8", good, data_, base64_encode("untrusted comment: \xff\n"), "pubkey utf8: "},
      {"built-in key without a key line", good, data_, base64_encode("untrusted comment: key\n"), "pubkey decode: "},
  };

  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ours = verify_artifact({.bytes = c.data, .signature = c.signature, .public_key = c.key});
    if (c.expected.empty()) {
      EXPECT_TRUE(ours.ok()) << ours.error_text();
    } else {
      ASSERT_FALSE(ours.ok());
      EXPECT_TRUE(ours.error_text().starts_with(c.expected)) << ours.error_text();
    }

    // The tool gets the same files: what the base64 layers decode to, or, where they do not
    // decode, the text as it came.
    ++n;
    const fs::path sig = dir_.path() / ("case" + std::to_string(n) + ".minisig");
    const fs::path pub = dir_.path() / ("case" + std::to_string(n) + ".pub");
    const fs::path data = dir_.path() / ("case" + std::to_string(n) + ".bin");
    auto sig_text = base64_decode_strict(c.signature);
    auto key_text = base64_decode_strict(c.key);
    write_file(sig, sig_text ? *sig_text : c.signature);
    write_file(pub, key_text ? *key_text : c.key);
    write_file(data, c.data);
    const bool tool_ok = tool_->verifies(pub, data, sig);
    EXPECT_EQ(tool_ok, ours.ok() || c.tool_accepts_anyway) << "minisign " << (tool_ok ? "accepts" : "refuses");
  }
}

TEST_F(VerifyArtifact, ErrorTextsNameWhatFailed) {
  const std::string key = release_.pub_base64();
  EXPECT_EQ(verify_artifact({.bytes = data_, .signature = base64_encode(legacy_), .public_key = key}).error_text(),
            "verify: legacy signature refused: only pre-hashed signatures are accepted");
  auto other = parse_minisign_public_key(other_.pub_text);
  auto release = parse_minisign_public_key(release_.pub_text);
  ASSERT_TRUE(other.ok() && release.ok());
  EXPECT_EQ(verify_artifact({.bytes = data_, .signature = base64_encode(by_other_), .public_key = key}).error_text(),
            "verify: signature key id " + key_id_hex(other->key_id) + " does not match public key id " +
                key_id_hex(release->key_id));
  // The tool writes the key id into the key file's comment (without leading zeros); ours
  // must read the id the same way round.
  std::string shown = key_id_hex(release->key_id);
  shown.erase(0, std::min(shown.find_first_not_of('0'), shown.size() - 1));
  EXPECT_NE(release_.pub_text.find("public key " + shown + "\n"), std::string::npos) << release_.pub_text;
  std::string flipped = data_;
  flipped[0] = static_cast<char>(flipped[0] ^ 0x80);
  EXPECT_EQ(verify_artifact({.bytes = flipped, .signature = base64_encode(good_), .public_key = key}).error_text(),
            "verify: signature verification failed");
}

#endif

TEST(VerifyArtifactBuiltInKey, DefaultKeyIsAWellFormedKeyFile) {
  // The build's default key: its secret half was thrown away, so nothing verifies against it,
  // but it must decode, or every update would fail at the key rather than at the signature.
  const std::string key = Config::product().update_pubkey;
  EXPECT_EQ(key.size(), 152u);
  auto text = base64_decode_strict(key);
  ASSERT_TRUE(text.ok()) << text.error_text();
  auto parsed = parse_minisign_public_key(*text);
  ASSERT_TRUE(parsed.ok()) << parsed.error_text();
  // The tool writes the key id in its comment without leading zeros.
  std::string id = key_id_hex(parsed->key_id);
  id.erase(0, std::min(id.find_first_not_of('0'), id.size() - 1));
  EXPECT_NE(text->find("minisign public key " + id + "\n"), std::string::npos) << *text;
}

}  // namespace
}  // namespace nestora
