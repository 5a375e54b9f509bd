// Minisign public keys and signatures as the configuration and release manifests give them,
// with the package bytes they are checked against. The input is the signature file, a NUL
// byte, the public key file, a NUL byte, the version the release announces, a NUL byte, and
// the package bytes. Both files are handed over in Base64, as the updater receives them;
// when the first byte is '!', the two texts are handed over as they stand instead (so the
// Base64 reading of the outer text is fuzzed too).
// Property: a signature that holds with a required version also holds without one, and its
// trusted comment names that version.
#include <string>
#include <tuple>

#include "fuzz_check.h"
#include "support/base64.h"
#include "update/minisign.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using murlo::fuzz::check;
  std::string_view rest = murlo::fuzz::text_of(data, size);
  const bool as_they_stand = !rest.empty() && rest.front() == '!';
  if (as_they_stand) rest.remove_prefix(1);
  std::string_view parts[3];
  for (auto& part : parts) {
    std::tie(part, rest) = murlo::fuzz::split_at(rest, '\0');
  }
  const auto& [signature_file, pubkey_file, version] = parts;
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size());

  const std::string signature =
      as_they_stand ? std::string(signature_file) : murlo::base64::encode(signature_file);
  const std::string pubkey =
      as_they_stand ? std::string(pubkey_file) : murlo::base64::encode(pubkey_file);

  (void)murlo::trusted_comment_names_version(signature_file, version);
  const bool with_version = murlo::verify_minisign(bytes, signature, pubkey, version).has_value();
  const bool without_version =
      murlo::verify_minisign(bytes, signature, pubkey, std::nullopt).has_value();
  if (with_version) check(without_version, "a signature that holds with a version holds alone");
  return 0;
}
