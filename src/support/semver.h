#pragma once
// Semantic versions (semver.org 2.0.0): parse, format and precedence.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace murlo {

struct Semver {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // dot-separated pre-release identifiers
  std::vector<std::string> build;  // build metadata; ignored by precedence

  static Result<Semver> parse(std::string_view text);
  std::string str() const;  // format_version
};

// Precedence: major, minor, patch, then pre-release (a version with one is lower); build
// metadata does not count.
std::strong_ordering compare_precedence(const Semver& a, const Semver& b);

}  // namespace murlo
