// Signature checks against packages signed by the minisign tool with throw-away keys.
#include "update/minisign.h"

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "update_world.h"

namespace murlo {
namespace {

using test::SignatureForm;
using test::UpdateWorld;

// Views the string's bytes as unsigned without copying, so the span is valid only while the string
// lives. A temporary such as kPackage + "x" lasts until the end of the call expression.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

const std::string kPackage = "MZ\x90\x00 an installer, byte for byte\n" + std::string(1000, '\x7f');
// The trusted comment given to most signatures here: tab-separated fields whose last one,
// version:1.0.3, matches the version the checks require.
const std::string kComment = "timestamp:1700000000\tfile:murlo-1.0.3-setup.exe\tversion:1.0.3";

TEST(Minisign, AcceptsPrehashedAndLegacySignaturesOfTheRightKey) {
  auto& world = UpdateWorld::get();
  // Both signature forms the tool can produce must pass with the matching public key and the
  // version required. On failure, the error's message is printed.
  for (auto form : {SignatureForm::Prehashed, SignatureForm::Legacy}) {
    std::string signature = world.sign(world.key(), kPackage, kComment, form);
    auto verified =
        verify_minisign(bytes_of(kPackage), signature, world.key().pubkey_base64, "1.0.3");
    EXPECT_TRUE(verified.has_value()) << (verified ? "" : verified.error().message);
  }
}

TEST(Minisign, RefusesAnotherKeyAndTamperedBytes) {
  auto& world = UpdateWorld::get();
  for (auto form : {SignatureForm::Prehashed, SignatureForm::Legacy}) {
    std::string signature = world.sign(world.key(), kPackage, kComment, form);
    // The right signature checked against the other key's public key must fail.
    EXPECT_FALSE(
        verify_minisign(bytes_of(kPackage), signature, world.other_key().pubkey_base64, "1.0.3"));

    std::string tampered = kPackage;
    // Flipping the lowest bit of a single byte must be enough to break the signature.
    tampered[500] ^= 0x01;
    EXPECT_FALSE(
        verify_minisign(bytes_of(tampered), signature, world.key().pubkey_base64, "1.0.3"));
    // One byte appended after the signed bytes must also fail, so the whole length is covered.
    EXPECT_FALSE(
        verify_minisign(bytes_of(kPackage + "x"), signature, world.key().pubkey_base64, "1.0.3"));
  }
  // Signed by the other key, checked with ours: refused although each half is well formed.
  std::string foreign = world.sign(world.other_key(), kPackage, kComment);
  // Each half is well formed here, so the refusal can come only from the key mismatch.
  EXPECT_FALSE(verify_minisign(bytes_of(kPackage), foreign, world.key().pubkey_base64, "1.0.3"));
}

TEST(Minisign, RequiresTheReleaseVersionInTheTrustedComment) {
  auto& world = UpdateWorld::get();
  const std::string& pubkey = world.key().pubkey_base64;
  // This comment has timestamp and file fields but no version field.
  std::string no_version = world.sign(world.key(), kPackage, "timestamp:1700000000\tfile:x.exe");
  // When a version is required and the comment names none, the signature is refused.
  EXPECT_FALSE(verify_minisign(bytes_of(kPackage), no_version, pubkey, "1.0.3"));
  // Without the requirement, the same signature is good.
  EXPECT_TRUE(verify_minisign(bytes_of(kPackage), no_version, pubkey, std::nullopt));

  // A comment holding only the version field is enough to pass once the required version matches
  // it.
  std::string other_version = world.sign(world.key(), kPackage, "version:1.0.4");
  EXPECT_FALSE(verify_minisign(bytes_of(kPackage), other_version, pubkey, "1.0.3"));
  EXPECT_TRUE(verify_minisign(bytes_of(kPackage), other_version, pubkey, "1.0.4"));
}

TEST(Minisign, RefusesATrustedCommentChangedAfterSigning) {
  // The version field is only worth something because the global signature covers it: a
  // signature for 1.0.3 relabelled as 1.0.4 must fail.
  auto& world = UpdateWorld::get();
  std::string signature = world.sign(world.key(), kPackage, "version:1.0.3");
  // Decodes the Base64 signature to the text of the signature file, so the trusted comment can be
  // edited in place.
  std::string file = test::text_of_base64(signature);
  auto at = file.find("version:1.0.3");
  ASSERT_NE(at, std::string::npos);
  // 13 is the length of "version:1.0.3", so only that field is overwritten with a value of the
  // same length before re-encoding.
  file.replace(at, 13, "version:1.0.4");
  std::string relabelled = test::base64_of(file);
  // The relabelled file is refused even when 1.0.4 is the version asked for, while the untouched
  // signature still passes for 1.0.3.
  EXPECT_FALSE(verify_minisign(bytes_of(kPackage), relabelled, world.key().pubkey_base64, "1.0.4"));
  EXPECT_TRUE(verify_minisign(bytes_of(kPackage), signature, world.key().pubkey_base64, "1.0.3"));
}

TEST(Minisign, RefusesMalformedSignaturesAndKeys) {
  auto& world = UpdateWorld::get();
  const std::string& pubkey = world.key().pubkey_base64;
  std::string good = world.sign(world.key(), kPackage, kComment);
  std::string good_text = test::text_of_base64(good);
  // Drops the first first_kept lines of the decoded signature file; with 1 it removes the
  // untrusted comment line, leaving the rest well formed.
  auto lines_from = [&](size_t first_kept) {
    std::string text = good_text;
    for (size_t i = 0; i < first_kept; ++i)
      text.erase(0, text.find('\n') + 1);
    return text;
  };
  const struct {
    const char* name;
    std::string signature;
  } cases[] = {
      {"empty", ""},
      {"not Base64", "this is not base64!"},
      {"Base64 of nonsense", test::base64_of("hello")},
      {"without its untrusted comment", test::base64_of(lines_from(1))},
      {"the signature file as plain text", good_text},
  };
  // Every entry must be refused for the right key and package, which shows the signature is
  // expected as Base64 of a complete signature file.
  for (const auto& c : cases) {
    EXPECT_FALSE(verify_minisign(bytes_of(kPackage), c.signature, pubkey, "1.0.3")) << c.name;
  }
  // An empty public key is refused rather than treated as a wildcard.
  EXPECT_FALSE(verify_minisign(bytes_of(kPackage), good, "", "1.0.3"));
  // Base64 of a bare comment line, with no key under it, is refused.
  EXPECT_FALSE(verify_minisign(bytes_of(kPackage), good, test::base64_of("untrusted comment: x\n"),
                               "1.0.3"));
  // The key file's own text instead of its Base64 form.
  EXPECT_FALSE(verify_minisign(bytes_of(kPackage), good,
                               test::read_file_bytes(world.key().public_file), "1.0.3"));
}

// The version must be a whole tab-separated field spelled exactly "version:" followed by the
// value. It may sit at either end. Prefixes, suffixes such as -beta, a leading v or space, other
// case, and a space instead of a tab as separator all fail.
TEST(Minisign, VersionFieldMatching) {
  const struct {
    const char* comment;
    const char* version;
    bool matches;
  } cases[] = {
      {"version:1.0.3", "1.0.3", true},
      {"timestamp:1\tfile:a.exe\tversion:1.0.3", "1.0.3", true},
      {"version:1.0.3\ttimestamp:1", "1.0.3", true},
      {"version:1.0.3-beta.1", "1.0.3-beta.1", true},
      {"version:1.0.3-beta", "1.0.3", false},
      {"version:1.0.4", "1.0.3", false},
      {"version:01.0.3", "1.0.3", false},  // no semantic version: compared as text
      {"version:nightly", "nightly", true},
      {"version:v1.0.3", "1.0.3", false},
      {"version: 1.0.3", "1.0.3", false},
      {"Version:1.0.3", "1.0.3", false},
      {"file:version:1.0.3", "1.0.3", false},
      {"timestamp:1 version:1.0.3", "1.0.3", false},  // a space does not separate fields
      {"", "1.0.3", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trusted_comment_names_version(c.comment, c.version), c.matches)
        << '"' << c.comment << "\" for " << c.version;
  }
}

}  // namespace
}  // namespace murlo
