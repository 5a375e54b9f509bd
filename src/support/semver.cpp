/*
 * Parses, prints and orders semantic version strings of the form major.minor.patch, with optional
 * -pre-release and +build parts. Semver::parse first splits off the build metadata at the first
 * '+', then the pre-release at the first '-', then reads the three numbers. Each stage checks its
 * piece with the helpers here and fails with an error text. str joins the parts back together, and
 * compare_precedence orders versions by number, then by pre-release, never looking at build
 * metadata.
 */
#include "support/semver.h"

#include <algorithm>
#include <charconv>

namespace murlo {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

bool is_numeric(std::string_view identifier) {
  return !identifier.empty() && std::all_of(identifier.begin(), identifier.end(), is_digit);
}

Result<std::uint64_t> parse_number(std::string_view part, std::string_view what) {
  if (part.empty()) return fail("empty " + std::string(what) + " version number");
  if (!is_numeric(part)) return fail("invalid " + std::string(what) + " version number");
  // Leading zeros are refused, so "01" fails while "0" passes.
  if (part.size() > 1 && part[0] == '0') {
    return fail(std::string(what) + " version number has a leading zero");
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
  // After is_numeric every character is a digit, so only overflow fails here: 18446744073709551616
  // is one past the u64 range.
  if (error != std::errc() || end != part.data() + part.size()) {
    return fail(std::string(what) + " version number is too large");
  }
  return value;
}

// Dot-separated identifiers of [0-9A-Za-z-]; numeric pre-release identifiers have no leading
// zero.
Result<std::vector<std::string>> parse_identifiers(std::string_view text, bool pre_release) {
  std::vector<std::string> identifiers;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view identifier =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Empty text, a leading or trailing dot, or two dots in a row all end here, e.g. "1.0.0-" or
    // "alpha..1".
    if (identifier.empty()) return fail("empty identifier");
    if (!std::all_of(identifier.begin(), identifier.end(), is_identifier_char)) {
      return fail("invalid character in identifier");
    }
    // Only pre-release identifiers are checked, so build metadata such as "001" is kept.
    if (pre_release && is_numeric(identifier) && identifier.size() > 1 && identifier[0] == '0') {
      return fail("numeric pre-release identifier has a leading zero");
    }
    identifiers.emplace_back(identifier);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return identifiers;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '.';
    out += parts[i];
  }
  return out;
}

// Numeric identifiers have no leading zeros, so the longer one is the larger.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  // E.g. "10" against "9": the sizes decide it. Same-size digit strings compare correctly by
  // characters.
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

}  // namespace

Result<Semver> Semver::parse(std::string_view text) {
  Semver version;
  std::string_view rest = text;

  // Build is cut first because it may contain '-', as in 1.0.0+build-5; the '-' search then sees
  // only the part before '+'.
  const std::size_t plus = rest.find('+');
  if (plus != std::string_view::npos) {
    auto build = parse_identifiers(rest.substr(plus + 1), false);
    if (!build) return fail("invalid build metadata: " + build.error().message);
    version.build = std::move(*build);
    rest = rest.substr(0, plus);
  }
  // Later dashes stay inside identifiers: 1.0.0-rc-1 gives the single identifier "rc-1".
  const std::size_t dash = rest.find('-');
  if (dash != std::string_view::npos) {
    auto pre = parse_identifiers(rest.substr(dash + 1), true);
    if (!pre) return fail("invalid pre-release: " + pre.error().message);
    version.pre = std::move(*pre);
    rest = rest.substr(0, dash);
  }

  std::uint64_t* const numbers[] = {&version.major, &version.minor, &version.patch};
  const char* const names[] = {"major", "minor", "patch"};
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = i < 2 ? rest.find('.') : std::string_view::npos;
    // Fewer than two dots, including the empty string, stops here.
    if (i < 2 && dot == std::string_view::npos) return fail("expected major.minor.patch");
    auto number = parse_number(rest.substr(0, dot), names[i]);
    if (!number) return std::unexpected(number.error());
    *numbers[i] = *number;
    rest = i < 2 ? rest.substr(dot + 1) : std::string_view();
  }
  return version;
}

std::string Semver::str() const {
  std::string out =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + join(pre);
  if (!build.empty()) out += "+" + join(build);
  return out;
}

// Build metadata is never compared, so 1.0.0+a and 1.0.0+b are equal.
std::strong_ordering compare_precedence(const Semver& a, const Semver& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A version without a pre-release ranks above every one with it.
  if (a.pre.empty() != b.pre.empty()) {
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  // If all shared identifiers are equal, the longer list ranks higher, so alpha < alpha.1.
  const std::size_t common = std::min(a.pre.size(), b.pre.size());
  for (std::size_t i = 0; i < common; ++i) {
    const bool a_numeric = is_numeric(a.pre[i]);
    const bool b_numeric = is_numeric(b.pre[i]);
    std::strong_ordering c = std::strong_ordering::equal;
    if (a_numeric && b_numeric) {
      c = compare_numeric(a.pre[i], b.pre[i]);
    } else if (a_numeric != b_numeric) {
      // A numeric identifier ranks below an alphanumeric one: 1.0.0-1 < 1.0.0-alpha.
      c = a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      // Compares by byte value, so uppercase letters sort before lowercase.
      c = a.pre[i].compare(b.pre[i]) <=> 0;
    }
    if (c != 0) return c;
  }
  return a.pre.size() <=> b.pre.size();
}

}  // namespace murlo
