#pragma once
// Standard Base64 (RFC 4648 alphabet with '+' and '/', '=' padding, no line breaks).
// Decoding is strict: the length is a multiple of four, '=' only as the last one or two
// characters, the unused bits of the last data character are zero, nothing else is allowed.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace murlo::base64 {

constexpr std::size_t encoded_size(std::size_t bytes) {
  return (bytes + 2) / 3 * 4;
}
// Upper bound of the decoded size of a text of this length.
constexpr std::size_t decoded_size_max(std::size_t chars) {
  return chars / 4 * 3;
}

// Writes exactly encoded_size(in.size()) characters to out (which must be that large).
void encode_into(std::span<const std::uint8_t> in, char* out);
std::string encode(std::span<const std::uint8_t> in);
inline std::string encode(std::string_view in) {
  return encode(std::span(reinterpret_cast<const std::uint8_t*>(in.data()), in.size()));
}

// Decodes into out (at least decoded_size_max(in.size()) bytes); answers the number of bytes
// written, or nothing when the text is not strict standard Base64.
std::optional<std::size_t> decode_into(std::string_view in, std::uint8_t* out);
std::optional<std::vector<std::uint8_t>> decode(std::string_view in);

}  // namespace murlo::base64
