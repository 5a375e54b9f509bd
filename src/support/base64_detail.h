#pragma once
// The Base64 codec's two paths, open to the tests so that each is checked on its own: the
// portable table-driven one and, on x86-64 processors with AVX2, the vector one. The public
// functions in base64.h pick the fastest path the processor has.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace murlo::base64::detail {

void encode_scalar(const std::uint8_t* in, std::size_t size, char* out);
std::optional<std::size_t> decode_scalar(std::string_view in, std::uint8_t* out);

// False when the processor (or the build) has no vector path; the functions below then use the
// portable one.
bool has_simd();
void encode_simd(const std::uint8_t* in, std::size_t size, char* out);
std::optional<std::size_t> decode_simd(std::string_view in, std::uint8_t* out);

}  // namespace murlo::base64::detail
