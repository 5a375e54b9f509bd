#include "support/base64.h"

#include <array>
#include <bit>
#include <cstring>

#include "support/base64_detail.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define MURLO_BASE64_AVX2 1
#include <immintrin.h>
#endif

namespace murlo::base64 {

namespace detail {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every 12-bit value as its two characters: one lookup per two output characters.
struct PairTable {
  char pairs[4096][2];
};
constexpr PairTable make_pairs() {
  PairTable table{};
  for (int v = 0; v < 4096; ++v) {
    table.pairs[v][0] = kAlphabet[v >> 6];
    table.pairs[v][1] = kAlphabet[v & 63];
  }
  return table;
}
constexpr PairTable kPairs = make_pairs();

// For each character position in a group of four, the character's six bits already shifted
// into place; kInvalid marks a character outside the alphabet (bit 24: no valid group sets it).
constexpr std::uint32_t kInvalid = 0x01000000;
struct DecodeTables {
  std::uint32_t at[4][256];
};
constexpr DecodeTables make_decode_tables() {
  DecodeTables tables{};
  for (int position = 0; position < 4; ++position) {
    for (int c = 0; c < 256; ++c)
      tables.at[position][c] = kInvalid;
    for (std::uint32_t v = 0; v < 64; ++v) {
      const auto c = static_cast<unsigned char>(kAlphabet[v]);
      tables.at[position][c] = v << (18 - 6 * position);
    }
  }
  return tables;
}
constexpr DecodeTables kDecode = make_decode_tables();

inline void put_pair(char* out, std::uint32_t twelve_bits) {
  std::memcpy(out, kPairs.pairs[twelve_bits], 2);
}

inline void put_group(char* out, std::uint32_t bits24) {
  put_pair(out, bits24 >> 12);
  put_pair(out + 2, bits24 & 0xFFF);
}

inline std::uint32_t group_bits(const unsigned char* c) {
  return kDecode.at[0][c[0]] | kDecode.at[1][c[1]] | kDecode.at[2][c[2]] | kDecode.at[3][c[3]];
}

inline void put_bytes(std::uint8_t* out, std::uint32_t bits24) {
  out[0] = static_cast<std::uint8_t>(bits24 >> 16);
  out[1] = static_cast<std::uint8_t>(bits24 >> 8);
  out[2] = static_cast<std::uint8_t>(bits24);
}

}  // namespace

void encode_scalar(const std::uint8_t* in, std::size_t size, char* out) {
  std::size_t i = 0;
  // Two groups per step from one 8-byte load (of which 6 bytes are used).
  for (; size - i >= 8; i += 6, out += 8) {
    std::uint64_t word;
    std::memcpy(&word, in + i, 8);
    if constexpr (std::endian::native == std::endian::little) word = std::byteswap(word);
    put_group(out, static_cast<std::uint32_t>(word >> 40));
    put_group(out + 4, static_cast<std::uint32_t>(word >> 16) & 0xFFFFFF);
  }
  for (; size - i >= 3; i += 3, out += 4) {
    put_group(out, (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2]);
  }
  if (size - i == 1) {
    const std::uint32_t bits = std::uint32_t{in[i]} << 16;
    put_pair(out, bits >> 12);
    out[2] = '=';
    out[3] = '=';
  } else if (size - i == 2) {
    const std::uint32_t bits = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
    put_pair(out, bits >> 12);
    out[2] = kAlphabet[(bits >> 6) & 63];
    out[3] = '=';
  }
}

std::optional<std::size_t> decode_scalar(std::string_view in, std::uint8_t* out) {
  const std::size_t size = in.size();
  if (size % 4 != 0) return std::nullopt;
  if (size == 0) return 0;
  const auto* c = reinterpret_cast<const unsigned char*>(in.data());
  const std::uint8_t* const start = out;
  const std::size_t body = size - 4;  // the last group may hold padding
  std::size_t i = 0;
  for (; body - i >= 8; i += 8, out += 6) {
    const std::uint32_t a = group_bits(c + i);
    const std::uint32_t b = group_bits(c + i + 4);
    if ((a | b) & kInvalid) return std::nullopt;
    put_bytes(out, a);
    put_bytes(out + 3, b);
  }
  for (; i < body; i += 4, out += 3) {
    const std::uint32_t a = group_bits(c + i);
    if (a & kInvalid) return std::nullopt;
    put_bytes(out, a);
  }

  const unsigned char* last = c + body;
  if (last[3] != '=') {
    const std::uint32_t a = group_bits(last);
    if (a & kInvalid) return std::nullopt;
    put_bytes(out, a);
    out += 3;
  } else if (last[2] != '=') {  // "xxx=": two bytes; the third character's last two bits are 0
    const std::uint32_t a =
        kDecode.at[0][last[0]] | kDecode.at[1][last[1]] | kDecode.at[2][last[2]];
    if ((a & kInvalid) || (a & 0xFF) != 0) return std::nullopt;
    out[0] = static_cast<std::uint8_t>(a >> 16);
    out[1] = static_cast<std::uint8_t>(a >> 8);
    out += 2;
  } else {  // "xx==": one byte; the second character's last four bits are 0
    const std::uint32_t a = kDecode.at[0][last[0]] | kDecode.at[1][last[1]];
    if ((a & kInvalid) || (a & 0xFFFF) != 0) return std::nullopt;
    out[0] = static_cast<std::uint8_t>(a >> 16);
    out += 1;
  }
  return static_cast<std::size_t>(out - start);
}

#ifdef MURLO_BASE64_AVX2

// The vector codec after Muła and Lemire ("Faster Base64 encoding and decoding using AVX2
// instructions"): 24 bytes to 32 characters per step, and back.

bool has_simd() {
  static const bool available = __builtin_cpu_supports("avx2");
  return available;
}

namespace {

// 2 x 12 input bytes (one 128-bit lane each) to 32 six-bit values, one per byte.
__attribute__((target("avx2"))) inline __m256i encode_split(__m256i in) {
  // Each 32-bit word gets the bytes b1 b0 b2 b1 of its three-byte group.
  in = _mm256_shuffle_epi8(in, _mm256_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1,
                                               10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1));
  const __m256i ac = _mm256_mulhi_epu16(_mm256_and_si256(in, _mm256_set1_epi32(0x0FC0FC00)),
                                        _mm256_set1_epi32(0x04000040));
  const __m256i bd = _mm256_mullo_epi16(_mm256_and_si256(in, _mm256_set1_epi32(0x003F03F0)),
                                        _mm256_set1_epi32(0x01000010));
  return _mm256_or_si256(ac, bd);
}

// Six-bit values to the alphabet by adding the offset of each value's range.
__attribute__((target("avx2"))) inline __m256i encode_translate(__m256i values) {
  const __m256i offsets =
      _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0, 65, 71, -4,
                       -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
  // Range index: 0 for A-Z, 1 for a-z, 2..11 for digits, 12 for '+', 13 for '/'.
  __m256i index = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
  index = _mm256_sub_epi8(index, _mm256_cmpgt_epi8(values, _mm256_set1_epi8(25)));
  return _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, index));
}

// 32 six-bit values to 24 bytes, packed at the start of the result.
__attribute__((target("avx2"))) inline __m256i decode_pack(__m256i values) {
  const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
  const __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
  const __m256i lanes = _mm256_shuffle_epi8(
      words, _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5,
                              4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
  return _mm256_permutevar8x32_epi32(lanes, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, -1, -1));
}

}  // namespace

__attribute__((target("avx2"))) void encode_simd(const std::uint8_t* in, std::size_t size,
                                                 char* out) {
  std::size_t i = 0;
  // Each step reads bytes [i, i + 28) and uses 24 of them.
  for (; size - i >= 28; i += 24, out += 32) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 12));
    const __m256i chars = encode_translate(encode_split(_mm256_set_m128i(high, low)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), chars);
  }
  encode_scalar(in + i, size - i, out);
}

__attribute__((target("avx2"))) std::optional<std::size_t> decode_simd(std::string_view in,
                                                                       std::uint8_t* out) {
  const std::size_t size = in.size();
  if (size % 4 != 0) return std::nullopt;
  // Character classes by high and low nibble: a character is in the alphabet when the two
  // class masks share no bit (bytes of 0x80 and above share 0x10).
  const __m256i lut_lo =
      _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B,
                       0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                       0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lut_hi =
      _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10,
                       0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10,
                       0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  // What to add to a character to get its value, by high nibble ('/' has its own entry).
  const __m256i lut_roll =
      _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4, -65,
                       -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i mask_2f = _mm256_set1_epi8(0x2F);

  std::size_t i = 0;
  std::size_t written = 0;
  // Each step stores 32 bytes of which 24 count; 44 characters left guarantee room for them.
  // A block holding anything but alphabet characters (padding included) goes to the table path.
  for (; size - i >= 44; i += 32, written += 24) {
    const __m256i chars = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in.data() + i));
    const __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(chars, 4), mask_2f);
    const __m256i lo_nibbles = _mm256_and_si256(chars, mask_2f);
    const __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_nibbles);
    const __m256i lo = _mm256_shuffle_epi8(lut_lo, lo_nibbles);
    if (!_mm256_testz_si256(lo, hi)) break;
    const __m256i is_slash = _mm256_cmpeq_epi8(chars, mask_2f);
    const __m256i roll = _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(is_slash, hi_nibbles));
    const __m256i values = _mm256_add_epi8(chars, roll);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + written), decode_pack(values));
  }
  auto rest = decode_scalar(in.substr(i), out + written);
  if (!rest) return std::nullopt;
  return written + *rest;
}

#else

bool has_simd() {
  return false;
}
void encode_simd(const std::uint8_t* in, std::size_t size, char* out) {
  encode_scalar(in, size, out);
}
std::optional<std::size_t> decode_simd(std::string_view in, std::uint8_t* out) {
  return decode_scalar(in, out);
}

#endif

}  // namespace detail

void encode_into(std::span<const std::uint8_t> in, char* out) {
  if (detail::has_simd()) {
    detail::encode_simd(in.data(), in.size(), out);
  } else {
    detail::encode_scalar(in.data(), in.size(), out);
  }
}

std::string encode(std::span<const std::uint8_t> in) {
  std::string out;
  const std::size_t size = encoded_size(in.size());
  // The size handed to the callback is not trusted: libstdc++ 12 hands over the grown capacity
  // when the string grows past its small-string room (GCC bug 109703).
  out.resize_and_overwrite(size, [&](char* buffer, std::size_t) {
    encode_into(in, buffer);
    return size;
  });
  return out;
}

std::optional<std::size_t> decode_into(std::string_view in, std::uint8_t* out) {
  return detail::has_simd() ? detail::decode_simd(in, out) : detail::decode_scalar(in, out);
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view in) {
  std::vector<std::uint8_t> out(decoded_size_max(in.size()));
  const auto size = decode_into(in, out.data());
  if (!size) return std::nullopt;
  out.resize(*size);
  return out;
}

}  // namespace murlo::base64
