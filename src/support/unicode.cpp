#include "support/unicode.h"

#include <cstdint>

namespace murlo::unicode {

namespace {

// Decodes the scalar value at text[i] in valid UTF-8 and advances i past it. Only called on
// text the caller knows to be UTF-8; a stray byte is taken as one unit so the walk always ends.
char32_t next_scalar(std::string_view text, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  std::size_t length = b0 < 0x80 ? 1 : b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 1;
  if (i + length > text.size() || (length == 1 && b0 >= 0x80)) {
    ++i;
    return b0 < 0x80 ? b0 : 0xFFFD;  // a stray byte is no character (and no white space)
  }
  char32_t c = length == 1   ? b0
               : length == 2 ? (b0 & 0x1Fu)
               : length == 3 ? (b0 & 0x0Fu)
                             : (b0 & 0x07u);
  for (std::size_t k = 1; k < length; ++k) {
    c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
  }
  i += length;
  return c;
}

// The scalar value that ends just before text[end], and where it starts.
char32_t previous_scalar(std::string_view text, std::size_t end, std::size_t& start) {
  start = end - 1;
  std::size_t back = 0;
  while (start > 0 && back < 3 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    --start;
    ++back;
  }
  std::size_t i = start;
  const char32_t c = next_scalar(text, i);
  if (i != end) {  // not a well-formed sequence: step back one byte only
    start = end - 1;
    return 0xFFFD;
  }
  return c;
}

}  // namespace

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim(std::string_view utf8) {
  std::size_t begin = 0;
  while (begin < utf8.size()) {
    std::size_t next = begin;
    if (!is_white_space(next_scalar(utf8, next))) break;
    begin = next;
  }
  std::size_t end = utf8.size();
  while (end > begin) {
    std::size_t start = 0;
    if (!is_white_space(previous_scalar(utf8, end, start))) break;
    end = start;
  }
  return utf8.substr(begin, end - begin);
}

bool is_blank(std::string_view utf8) {
  return trim(utf8).empty();
}

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* const end = p + bytes.size();
  while (p < end) {
    // Eight ASCII bytes at a time: text is mostly ASCII.
    while (end - p >= 8) {
      std::uint64_t word = 0;
      for (int k = 0; k < 8; ++k)
        word |= static_cast<std::uint64_t>(p[k]) << (8 * k);
      if (word & 0x8080808080808080ull) break;
      p += 8;
    }
    if (p == end) break;
    const unsigned char b0 = *p;
    if (b0 < 0x80) {
      ++p;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      length = 3;
      if (b0 == 0xE0) low = 0xA0;   // no overlong forms
      if (b0 == 0xED) high = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      length = 4;
      if (b0 == 0xF0) low = 0x90;   // no overlong forms
      if (b0 == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) < length) return false;
    if (p[1] < low || p[1] > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      if ((p[k] & 0xC0) != 0x80) return false;
    }
    p += length;
  }
  return true;
}

std::size_t scalar_count(std::string_view utf8) {
  std::size_t count = 0;
  for (const char c : utf8) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::string_view truncate_scalars(std::string_view utf8, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80) {
      if (seen == n) return utf8.substr(0, i);
      ++seen;
    }
  }
  return utf8;
}

std::string to_upper_for_keys(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    const std::size_t start = i;
    const char32_t c = next_scalar(utf8, i);
    if (c >= 'a' && c <= 'z') {
      out.push_back(static_cast<char>(c - 'a' + 'A'));
      continue;
    }
    std::string_view upper;
    switch (c) {
      case 0x0131:
        upper = "I";
        break;  // dotless i
      case 0x017F:
        upper = "S";
        break;  // long s
      case 0x00DF:
        upper = "SS";
        break;  // sharp s
      case 0xFB00:
        upper = "FF";
        break;
      case 0xFB01:
        upper = "FI";
        break;
      case 0xFB02:
        upper = "FL";
        break;
      case 0xFB03:
        upper = "FFI";
        break;
      case 0xFB04:
        upper = "FFL";
        break;
      case 0xFB05:
        upper = "ST";
        break;  // long s t
      case 0xFB06:
        upper = "ST";
        break;
      default:
        upper = utf8.substr(start, i - start);
        break;
    }
    out.append(upper);
  }
  return out;
}

}  // namespace murlo::unicode
