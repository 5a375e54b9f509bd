#pragma once
// Unicode helpers over UTF-8 text: White_Space trimming, counting and truncating by scalar
// values, validation and the full upper-casing that accelerator names need.
#include <cstddef>
#include <string>
#include <string_view>

namespace murlo::unicode {

bool is_white_space(char32_t c);               // the Unicode White_Space property
std::string_view trim(std::string_view utf8);  // White_Space removed from both ends
bool is_blank(std::string_view utf8);          // empty once trimmed
bool is_valid_utf8(std::string_view bytes);
std::size_t scalar_count(std::string_view utf8);
// The first n scalar values (all of the text when it is shorter).
std::string_view truncate_scalars(std::string_view utf8, std::size_t n);
// Full Unicode upper case as far as it can produce ASCII: ASCII letters, and U+0131 -> I,
// U+017F -> S, U+00DF -> SS, U+FB00..U+FB06 -> FF FI FL FFI FFL ST ST. Other characters are
// kept as they are (they can never equal an ASCII key name).
std::string to_upper_for_keys(std::string_view utf8);

}  // namespace murlo::unicode
