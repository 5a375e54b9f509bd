#pragma once
// What the fuzzers share: a property check that stops the run on the input that broke it (the
// fuzzer then saves that input as a crash file), and the input as text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <string_view>
#include <utility>

namespace murlo::fuzz {

inline void check(bool holds, const char* property,
                  std::source_location where = std::source_location::current()) {
  if (holds) return;
  std::fprintf(stderr, "%s:%u: property does not hold: %s\n", where.file_name(),
               static_cast<unsigned>(where.line()), property);
  std::abort();
}

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Splits the input at the first byte `separator` (the fuzzers that take two texts): the part
// before and the part after; all of it and nothing when the byte is absent.
inline std::pair<std::string_view, std::string_view> split_at(std::string_view text,
                                                              char separator) {
  const std::size_t at = text.find(separator);
  if (at == std::string_view::npos) return {text, {}};
  return {text.substr(0, at), text.substr(at + 1)};
}

}  // namespace murlo::fuzz
