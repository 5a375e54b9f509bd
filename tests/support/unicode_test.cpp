#include "support/unicode.h"

#include <string>

#include <gtest/gtest.h>

namespace murlo::unicode {
namespace {

TEST(Unicode, WhiteSpaceIsTheUnicodeProperty) {
  const char32_t white[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,  0x1680,
                            0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (const char32_t c : white)
    EXPECT_TRUE(is_white_space(c)) << std::hex << unsigned(c);
  // Look-alikes that are not White_Space.
  const char32_t other[] = {0x00,   0x08,   0x0E,   0x1C,   0x1F,   'a',    0x84,  0x86,
                            0x180E, 0x200B, 0x200C, 0x2060, 0xFEFF, 0x3001, 0xFFFD};
  for (const char32_t c : other)
    EXPECT_FALSE(is_white_space(c)) << std::hex << unsigned(c);
}

TEST(Unicode, TrimAndBlank) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"word", "word"},
      {"  two words\t\n", "two words"},
      {"\xE3\x80\x80\xC2\xA0 a \xE2\x80\xA8", "a"},  // U+3000, U+00A0, U+2028
      {"\xC2\x85x\xE2\x80\x8A", "x"},                // U+0085, U+200A
      {"\xE2\x80\x8B"
       "a\xE2\x80\x8B",
       "\xE2\x80\x8B"
       "a\xE2\x80\x8B"},  // U+200B is no space
      {"\xEF\xBB\xBF"
       "a",
       "\xEF\xBB\xBF"
       "a"},  // nor is U+FEFF
      {"a \xC3\xA9", "a \xC3\xA9"},
      {"\x85"
       "a",
       "\x85"
       "a"},               // a stray byte 0x85 is not U+0085
      {"a\xC2", "a\xC2"},  // a cut-off sequence stays
  };
  for (const auto& [text, trimmed] : cases) {
    EXPECT_EQ(trim(text), trimmed) << text;
    EXPECT_EQ(is_blank(text), trimmed.empty()) << text;
  }
  EXPECT_TRUE(is_blank(" \t\xE2\x80\x83\xE3\x80\x80"));
}

TEST(Unicode, Utf8Validation) {
  const std::string valid[] = {
      "",
      "plain ASCII text that is longer than eight bytes",
      "caf\xC3\xA9",
      "\xE2\x82\xAC",
      "\xF0\x9F\x98\x80",
      "\xED\x9F\xBF",      // U+D7FF
      "\xEE\x80\x80",      // U+E000
      "\xF4\x8F\xBF\xBF",  // U+10FFFF
      std::string("a\0b", 3),
  };
  for (const auto& text : valid)
    EXPECT_TRUE(is_valid_utf8(text)) << text;
  const std::string invalid[] = {
      "\x80",
      "a\xBF",
      "\xC0\x80",          // overlong
      "\xC1\xBF",          //
      "\xE0\x80\x80",      //
      "\xE0\x9F\xBF",      //
      "\xF0\x8F\xBF\xBF",  //
      "\xED\xA0\x80",      // surrogates
      "\xED\xBF\xBF",      //
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xF5\x80\x80\x80",  //
      "\xFF",              //
      "\xC3",              // cut off
      "\xE2\x82",          //
      "\xF0\x9F\x98",      //
      "\xC3\x28",          // bad continuation
      "\xE2\x28\xAC",      //
  };
  for (const auto& text : invalid) {
    EXPECT_FALSE(is_valid_utf8(text)) << text;
    // Also behind and inside runs of ASCII, where validation takes eight bytes at a time.
    for (std::size_t prefix : {1u, 7u, 8u, 9u, 16u}) {
      const std::string padded = std::string(prefix, 'a') + text + std::string(prefix, 'b');
      EXPECT_FALSE(is_valid_utf8(padded)) << prefix << " " << text;
    }
  }
}

TEST(Unicode, CountAndTruncateByScalarValues) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z
  EXPECT_EQ(scalar_count(text), 5u);
  EXPECT_EQ(scalar_count(""), 0u);
  EXPECT_EQ(truncate_scalars(text, 0), "");
  EXPECT_EQ(truncate_scalars(text, 2), "a\xC3\xA9");
  EXPECT_EQ(truncate_scalars(text, 4), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(truncate_scalars(text, 5), text);
  EXPECT_EQ(truncate_scalars(text, 99), text);
}

TEST(Unicode, UpperCaseForKeyNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"ctrl+shift+a", "CTRL+SHIFT+A"},
      {"F12", "F12"},
      {"\xC3\x9F", "SS"},      // ß
      {"\xC4\xB1", "I"},       // dotless i
      {"\xC5\xBF", "S"},       // long s
      {"\xEF\xAC\x80", "FF"},  // the ligatures U+FB00..U+FB06
      {"\xEF\xAC\x81", "FI"},
      {"\xEF\xAC\x82", "FL"},
      {"\xEF\xAC\x83", "FFI"},
      {"\xEF\xAC\x84", "FFL"},
      {"\xEF\xAC\x85", "ST"},
      {"\xEF\xAC\x86", "ST"},
      {"\xEF\xAC\x83x", "FFIX"},
      {"\xC3\xA9", "\xC3\xA9"},          // é stays: its upper case is no ASCII
      {"\xE2\x84\xAA", "\xE2\x84\xAA"},  // the Kelvin sign is upper case already
      {"\xC4\xB0", "\xC4\xB0"},          // capital I with dot stays
  };
  for (const auto& [text, upper] : cases)
    EXPECT_EQ(to_upper_for_keys(text), upper) << text;
}

}  // namespace
}  // namespace murlo::unicode
