#pragma once
// Verification of minisign signatures (Ed25519; plain "Ed" or BLAKE2b-512 prehashed "ED").
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/result.h"

namespace murlo {

// Checks `bytes` against `signature_base64` (Base64 of a minisign signature file) made with the
// key of `pubkey_base64` (Base64 of a minisign public key file): the key ids match, the
// signature over the bytes holds, and the global signature over the signature and its trusted
// comment holds. When `required_version` is given, the trusted comment must also hold a
// tab-separated field "version:" naming that version (compared as semantic versions when both
// parse, else as texts).
Status verify_minisign(std::span<const std::uint8_t> bytes, std::string_view signature_base64,
                       std::string_view pubkey_base64,
                       std::optional<std::string_view> required_version);

// Whether a trusted comment holds a "version:" field matching `version`.
bool trusted_comment_names_version(std::string_view trusted_comment, std::string_view version);

}  // namespace murlo
