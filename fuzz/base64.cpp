// Base64 as the bar's voice recordings (and the updater's keys and signatures) arrive: strict
// decoding on the portable path and on the vector path, compared with each other and with
// libsodium's decoder; and the encoder's round trip.
//
// libsodium 1.0.18 accepts some bytes from 0x80 up as Base64 characters, so it is the reference
// only for ASCII texts; on any other text the decoder must refuse.
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "fuzz_check.h"
#include "support/base64.h"
#include "support/base64_detail.h"

namespace {

using murlo::fuzz::check;
namespace base64 = murlo::base64;

std::optional<std::vector<std::uint8_t>> sodium_decode(std::string_view text) {
  std::vector<std::uint8_t> out(base64::decoded_size_max(text.size()) + 3);
  std::size_t length = 0;
  // No end pointer: the whole text must be Base64.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

std::optional<std::vector<std::uint8_t>> decode_with(
    std::optional<std::size_t> (*decode)(std::string_view, std::uint8_t*), std::string_view text) {
  // Exactly the documented room, so that a write past it is caught.
  std::vector<std::uint8_t> out(base64::decoded_size_max(text.size()));
  auto length = decode(text, out.data());
  if (!length) return std::nullopt;
  check(*length <= out.size(), "the decoded length fits the documented room");
  out.resize(*length);
  return out;
}

void check_decoding(std::string_view text) {
  const auto scalar = decode_with(base64::detail::decode_scalar, text);
  if (base64::detail::has_simd()) {
    check(decode_with(base64::detail::decode_simd, text) == scalar,
          "the vector path decodes as the portable one");
  }
  check(base64::decode(text) == scalar, "the public decoder decodes as the portable one");

  const bool ascii = std::ranges::all_of(text, [](char c) { return (c & 0x80) == 0; });
  if (!ascii) {
    check(!scalar.has_value(), "a text with a byte from 0x80 up is refused");
    return;
  }
  check(sodium_decode(text) == scalar, "decoding agrees with libsodium");
}

void check_encoding(std::span<const std::uint8_t> bytes) {
  const std::size_t size = base64::encoded_size(bytes.size());
  std::string scalar(size, '\0');
  base64::detail::encode_scalar(bytes.data(), bytes.size(), scalar.data());
  if (base64::detail::has_simd()) {
    std::string vector(size, '\0');
    base64::detail::encode_simd(bytes.data(), bytes.size(), vector.data());
    check(vector == scalar, "the vector path encodes as the portable one");
  }
  check(base64::encode(bytes) == scalar, "the public encoder encodes as the portable one");

  std::string reference(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL),
                        '\0');
  sodium_bin2base64(reference.data(), reference.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  reference.resize(std::strlen(reference.c_str()));
  check(scalar == reference, "encoding agrees with libsodium");

  const auto back = base64::decode(scalar);
  check(back.has_value() && std::ranges::equal(*back, bytes), "what is encoded decodes back");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (sodium_init() < 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_decoding(murlo::fuzz::text_of(data, size));
  check_encoding({data, size});
  return 0;
}
