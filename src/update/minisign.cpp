/*
 * Checks minisign signatures with libsodium. The key file and the signature file arrive
 * Base64-wrapped. Each is decoded, split into lines and read into fixed-size arrays, and anything
 * of the wrong shape is refused. verify_minisign then requires matching key ids and checks the
 * Ed25519 signature over the data, or over its BLAKE2b digest for prehashed signatures. Next it
 * checks the global signature that binds the trusted comment and, when asked, a "version:" field
 * in that comment. Every failure comes back as a failed Status with its own message.
 */
#include "update/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "support/base64.h"
#include "support/semver.h"

namespace murlo {
namespace {

// A decoded line holds a 2-byte algorithm tag, the 8-byte key id and the payload. That makes 2 + 8
// + 32 = 42 bytes for a key and 2 + 8 + 64 = 74 for a signature.
constexpr std::size_t kKeyIdBytes = 8;
constexpr std::size_t kPublicKeyBytes = crypto_sign_PUBLICKEYBYTES;  // 32
constexpr std::size_t kSignatureBytes = crypto_sign_BYTES;           // 64
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// A text of only blanks gives an empty view.
std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

// Lines of a text file; a line end is "\n" or "\r\n".
std::vector<std::string_view> lines_of(std::string_view text) {
  // A final line end adds no empty line, so "a\r\nb\n" gives "a" and "b". Blank lines in between
  // stay as empty views. Every view points into `text`.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// `what` names the input in the error message.
Result<std::string> decode_text(std::string_view base64_text, std::string_view what) {
  auto decoded = base64::decode(trim(base64_text));
  if (!decoded) return fail(std::string(what) + " is not valid Base64");
  return std::string(decoded->begin(), decoded->end());
}

struct PublicKey {
  std::array<std::uint8_t, kKeyIdBytes> key_id{};
  std::array<std::uint8_t, kPublicKeyBytes> key{};
};

// Only the first two lines are read. The second must decode to exactly 42 bytes tagged "Ed".
Result<PublicKey> read_public_key(std::string_view pubkey_base64) {
  auto file = decode_text(pubkey_base64, "the public key");
  if (!file) return std::unexpected(file.error());
  auto lines = lines_of(*file);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrustedPrefix)) {
    return fail("the public key is not a minisign public key");
  }
  auto raw = base64::decode(trim(lines[1]));
  if (!raw || raw->size() != 2 + kKeyIdBytes + kPublicKeyBytes) {
    return fail("the public key line is malformed");
  }
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd')
    return fail("the public key's algorithm is not Ed25519");
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, kKeyIdBytes);
  std::memcpy(key.key.data(), raw->data() + 2 + kKeyIdBytes, kPublicKeyBytes);
  return key;
}

struct Signature {
  bool prehashed = false;
  std::array<std::uint8_t, kKeyIdBytes> key_id{};
  std::array<std::uint8_t, kSignatureBytes> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, kSignatureBytes> global_signature{};
};

// Four lines are expected: untrusted comment, signature, trusted comment and global signature.
// "Ed" marks a signature over the data itself and "ED" one over its BLAKE2b digest. The trusted
// comment is kept untrimmed after its prefix, because the global signature covers its exact bytes.
Result<Signature> read_signature(std::string_view signature_base64) {
  auto file = decode_text(signature_base64, "the signature");
  if (!file) return std::unexpected(file.error());
  auto lines = lines_of(*file);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) ||
      !lines[2].starts_with(kTrustedPrefix)) {
    return fail("the signature is not a minisign signature");
  }
  Signature signature;
  auto raw = base64::decode(trim(lines[1]));
  if (!raw || raw->size() != 2 + kKeyIdBytes + kSignatureBytes) {
    return fail("the signature line is malformed");
  }
  if ((*raw)[0] == 'E' && (*raw)[1] == 'd') {
    signature.prehashed = false;
  } else if ((*raw)[0] == 'E' && (*raw)[1] == 'D') {
    signature.prehashed = true;
  } else {
    return fail("the signature's algorithm is not supported");
  }
  std::memcpy(signature.key_id.data(), raw->data() + 2, kKeyIdBytes);
  std::memcpy(signature.signature.data(), raw->data() + 2 + kKeyIdBytes, kSignatureBytes);
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  auto global = base64::decode(trim(lines[3]));
  if (!global || global->size() != kSignatureBytes) {
    return fail("the global signature line is malformed");
  }
  std::memcpy(signature.global_signature.data(), global->data(), kSignatureBytes);
  return signature;
}

// Semantic versions must agree in every part, build metadata included. If either side fails to
// parse, the texts must be equal. The text after "version:" is not trimmed.
bool versions_match(std::string_view named, std::string_view version) {
  auto a = Semver::parse(named);
  auto b = Semver::parse(version);
  if (a && b) {
    return a->major == b->major && a->minor == b->minor && a->patch == b->patch &&
           a->pre == b->pre && a->build == b->build;
  }
  return named == version;
}

}  // namespace

// Tries each tab-separated field in turn. In "timestamp:1\tversion:1.4.0" the second field names
// "1.4.0". A comment without tabs is one field, and a field must begin exactly with "version:".
bool trusted_comment_names_version(std::string_view trusted_comment, std::string_view version) {
  constexpr std::string_view kVersionField = "version:";
  std::string_view rest = trusted_comment;
  while (true) {
    auto tab = rest.find('\t');
    std::string_view field = rest.substr(0, tab);
    if (field.starts_with(kVersionField) &&
        versions_match(field.substr(kVersionField.size()), version)) {
      return true;
    }
    if (tab == std::string_view::npos) return false;
    rest.remove_prefix(tab + 1);
  }
}

Status verify_minisign(std::span<const std::uint8_t> bytes, std::string_view signature_base64,
                       std::string_view pubkey_base64,
                       std::optional<std::string_view> required_version) {
  // sodium_init is negative only on failure, so calling it on every check does no harm. Key ids
  // are compared before any cryptography.
  if (sodium_init() < 0) return fail("the signature library could not be initialised");
  auto key = read_public_key(pubkey_base64);
  if (!key) return std::unexpected(key.error());
  auto signature = read_signature(signature_base64);
  if (!signature) return std::unexpected(signature.error());
  if (signature->key_id != key->key_id) return fail("the signature was made with another key");

  int verified = -1;
  if (signature->prehashed) {
    // The prehashed form signs the unkeyed 64-byte BLAKE2b digest of the data.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), bytes.data(), bytes.size(), nullptr, 0);
    verified = crypto_sign_verify_detached(signature->signature.data(), digest.data(),
                                           digest.size(), key->key.data());
  } else {
    verified = crypto_sign_verify_detached(signature->signature.data(), bytes.data(), bytes.size(),
                                           key->key.data());
  }
  if (verified != 0) return fail("the signature does not match the data");

  // The trusted comment is bound to the signature by the global signature.
  std::vector<std::uint8_t> global_message(signature->signature.begin(),
                                           signature->signature.end());
  // The global message is the 64 signature bytes followed by the trusted comment's bytes.
  global_message.insert(global_message.end(), signature->trusted_comment.begin(),
                        signature->trusted_comment.end());
  if (crypto_sign_verify_detached(signature->global_signature.data(), global_message.data(),
                                  global_message.size(), key->key.data()) != 0) {
    return fail("the trusted comment's signature does not match");
  }

  // Checked only after the global signature holds, so the version is read from an authenticated
  // comment.
  if (required_version &&
      !trusted_comment_names_version(signature->trusted_comment, *required_version)) {
    return fail("the signature does not name the release's version");
  }
  return {};
}

}  // namespace murlo
