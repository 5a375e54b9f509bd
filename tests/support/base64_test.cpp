#include "support/base64.h"

#include <sodium.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/base64_detail.h"

namespace murlo::base64 {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// libsodium, the reference: standard alphabet, padding required, nothing ignored.
std::string sodium_encode(const Bytes& in) {
  std::string out(sodium_base64_ENCODED_LEN(in.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), in.data(), in.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // its terminating NUL
  return out;
}

// libsodium 1.0.18 takes bytes from 0x80 up for alphabet characters (its character test works on
// a signed char); strict Base64 refuses them, so the reference does too.
std::optional<Bytes> sodium_decode(std::string_view in) {
  for (const char c : in) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  }
  Bytes out(in.size() / 4 * 3 + 3);
  std::size_t size = 0;
  if (sodium_base642bin(out.data(), out.size(), in.data(), in.size(), nullptr, &size, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

// Each path of the codec, so that the vector path and the table path are both checked whatever
// the processor picks for the public functions.
struct Path {
  const char* name;
  void (*encode)(const std::uint8_t*, std::size_t, char*);
  std::optional<std::size_t> (*decode)(std::string_view, std::uint8_t*);
};
const Path kPaths[] = {
    {"table", detail::encode_scalar, detail::decode_scalar},
    {"vector", detail::encode_simd, detail::decode_simd},
    {"public",
     [](const std::uint8_t* in, std::size_t size, char* out) {
       encode_into({in, size}, out);
     },
     decode_into},
};

std::string encode_with(const Path& path, const Bytes& in) {
  std::string out(encoded_size(in.size()), '\0');
  path.encode(in.data(), in.size(), out.data());
  return out;
}

// Decodes into a buffer of exactly decoded_size_max bytes (in its own allocation, so that the
// address sanitizer sees any write past it).
std::optional<Bytes> decode_with(const Path& path, std::string_view in) {
  auto buffer = std::make_unique<std::uint8_t[]>(decoded_size_max(in.size()));
  const auto size = path.decode(in, buffer.get());
  if (!size) return std::nullopt;
  EXPECT_LE(*size, decoded_size_max(in.size()));
  return Bytes(buffer.get(), buffer.get() + *size);
}

class Base64 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
};

TEST_F(Base64, KnownVectors) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xFB\xFF\xBF", "+/+/"},
      {"The quick brown fox jumps over the lazy dog, twice: the quick brown fox.",
       "VGhlIHF1aWNrIGJyb3duIGZveCBqdW1wcyBvdmVyIHRoZSBsYXp5IGRvZywgdHdpY2U6IHRoZSBxdWljayBicm93"
       "biBmb3gu"},
  };
  for (const auto& path : kPaths) {
    for (const auto& [plain, encoded] : cases) {
      EXPECT_EQ(encode_with(path, bytes_of(plain)), encoded) << path.name;
      EXPECT_EQ(decode_with(path, encoded), bytes_of(plain)) << path.name << " " << encoded;
    }
  }
  EXPECT_EQ(encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(decode("Zm9vYmFy"), bytes_of("foobar"));
  EXPECT_EQ(decode(""), Bytes{});
}

TEST_F(Base64, RandomBytesAgreeWithLibsodium) {
  std::mt19937_64 random(20240601);
  std::vector<std::size_t> sizes;
  for (std::size_t n = 0; n <= 200; ++n)
    sizes.push_back(n);
  for (std::size_t n : {1023u, 4096u, 65537u, 1u << 20})
    sizes.push_back(n);
  for (const auto size : sizes) {
    Bytes in(size);
    for (auto& b : in)
      b = static_cast<std::uint8_t>(random());
    const std::string reference = sodium_encode(in);
    ASSERT_EQ(encode(in), reference) << "size " << size;
    for (const auto& path : kPaths) {
      const std::string encoded = encode_with(path, in);
      ASSERT_EQ(encoded, reference) << path.name << " size " << size;
      ASSERT_EQ(decode_with(path, encoded), in) << path.name << " size " << size;
    }
  }
}

TEST_F(Base64, RefusesWhatIsNotStrictStandardBase64) {
  const std::string cases[] = {
      "Zg",            // padding missing
      "Zm8",           //
      "Zg=",           // length not a multiple of four
      "Zg===",         //
      "Z===",          // too much padding
      "====",          //
      "=Zg=",          // padding first
      "Zg=a",          // padding inside the last group
      "Zg==Zg==",      // padding inside the text
      "Zh==",          // non-zero bits after the last byte
      "Zm9=",          //
      "Zm8/",          // fine, but:
      "Zm8-",          // the URL-safe alphabet is not accepted
      "Zm8_",          //
      " Zg=",          // white space of any kind
      "Zg==\n",        //
      "Zm9v\r\nYmFy",  //
      "Zm9v\tYmE=",    //
      std::string("Zm9\0", 4),
      "Zm9\xC3\xA9",  // non-ASCII
  };
  for (const auto& text : cases) {
    const auto reference = sodium_decode(text);
    for (const auto& path : kPaths) {
      EXPECT_EQ(decode_with(path, text), reference) << path.name << " " << text;
    }
  }
  EXPECT_TRUE(sodium_decode("Zm8/"));  // the one valid line among them
  EXPECT_FALSE(decode("Zg"));
}

TEST_F(Base64, ABadCharacterAnywhereInALongTextIsFound) {
  // Long enough for several vector blocks; each bad character is tried at every position.
  std::mt19937_64 random(7);
  Bytes in(150);
  for (auto& b : in)
    b = static_cast<std::uint8_t>(random());
  const std::string valid = sodium_encode(in);
  const char bad[] = {'=', ' ', '\n', '-',    '_',    '.',    '@', '[',
                      '`', '{', '\0', '\x7F', '\x80', '\xFF', ':', '*'};
  for (const auto& path : kPaths) {
    for (std::size_t position = 0; position < valid.size(); ++position) {
      for (const char c : bad) {
        std::string text = valid;
        text[position] = c;
        const auto reference = sodium_decode(text);
        ASSERT_EQ(decode_with(path, text), reference)
            << path.name << " position " << position << " char " << int(c);
      }
    }
  }
}

TEST_F(Base64, MutatedTextsAgreeWithLibsodium) {
  std::mt19937_64 random(99);
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
  for (int round = 0; round < 20000; ++round) {
    Bytes in(random() % 80);
    for (auto& b : in)
      b = static_cast<std::uint8_t>(random());
    std::string text = sodium_encode(in);
    const int mutations = static_cast<int>(random() % 3);
    for (int m = 0; m < mutations; ++m) {
      const std::size_t at = text.empty() ? 0 : random() % text.size();
      switch (random() % 4) {
        case 0:  // replace with another character of the alphabet or '='
          if (!text.empty()) text[at] = alphabet[random() % alphabet.size()];
          break;
        case 1:  // replace with any byte
          if (!text.empty()) text[at] = static_cast<char>(random());
          break;
        case 2:  // insert
          text.insert(text.begin() + static_cast<std::ptrdiff_t>(at),
                      alphabet[random() % alphabet.size()]);
          break;
        default:  // delete
          if (!text.empty()) text.erase(at, 1);
      }
    }
    const auto reference = sodium_decode(text);
    for (const auto& path : kPaths) {
      ASSERT_EQ(decode_with(path, text), reference) << path.name << " " << text;
    }
  }
}

}  // namespace
}  // namespace murlo::base64
