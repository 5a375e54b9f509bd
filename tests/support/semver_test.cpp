/*
 * Checks Semver::parse, str and compare_precedence against tables of text. Valid text must split
 * into major, minor, patch, pre-release and build identifiers and print back unchanged, while
 * invalid text must be refused. A list sorted by precedence must compare less or greater in both
 * directions for every pair. The helper v parses text that a test expects to be valid, so the
 * precedence checks can be written as plain strings.
 */
#include "support/semver.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace murlo {
namespace {

// Records a failure rather than aborting when the text does not parse, then returns a
// default-constructed Semver so that the calling comparison still runs.
Semver v(std::string_view text) {
  auto version = Semver::parse(text);
  EXPECT_TRUE(version) << text << ": " << version.error().message;
  return version ? *version : Semver{};
}

TEST(Semver, ParsesAndFormats) {
  struct Case {
    std::string text;
    std::uint64_t major, minor, patch;
    std::vector<std::string> pre, build;
  };
  // The last row is the largest 64-bit unsigned value, so major must hold all 64 bits; one more is
  // refused in the next test.
  const Case cases[] = {
      {"0.0.0", 0, 0, 0, {}, {}},
      {"1.0.2", 1, 0, 2, {}, {}},
      {"10.20.30", 10, 20, 30, {}, {}},
      {"1.2.3-alpha.1", 1, 2, 3, {"alpha", "1"}, {}},
      {"1.2.3-0.a-b.--", 1, 2, 3, {"0", "a-b", "--"}, {}},
      {"1.2.3+build.007", 1, 2, 3, {}, {"build", "007"}},  // build metadata may lead with zeros
      {"1.2.3-rc.1+sha-5114f85", 1, 2, 3, {"rc", "1"}, {"sha-5114f85"}},
      {"1.2.3-x-y+z-w", 1, 2, 3, {"x-y"}, {"z-w"}},
      {"18446744073709551615.0.0", 18446744073709551615ull, 0, 0, {}, {}},
  };
  for (const auto& c : cases) {
    auto version = Semver::parse(c.text);
    ASSERT_TRUE(version) << c.text << ": " << version.error().message;
    EXPECT_EQ(version->major, c.major) << c.text;
    EXPECT_EQ(version->minor, c.minor) << c.text;
    EXPECT_EQ(version->patch, c.patch) << c.text;
    EXPECT_EQ(version->pre, c.pre) << c.text;
    EXPECT_EQ(version->build, c.build) << c.text;
    // str must reproduce the input byte for byte, so every row is already in the form the
    // formatter writes, including leading zeros kept in build identifiers.
    EXPECT_EQ(version->str(), c.text);
  }
}

TEST(Semver, RefusesWhatIsNoVersion) {
  const std::string cases[] = {
      "",
      "1",
      "1.2",
      "1.2.3.4",
      "v1.2.3",
      " 1.2.3",
      "1.2.3 ",
      "01.2.3",  // leading zeros in numbers
      "1.02.3",
      "1.2.03",
      "1.2.3-01",  // and in numeric pre-release identifiers
      "1.2.3-",
      "1.2.3+",
      "1.2.3-a..b",
      "1.2.3+a..b",
      "1.2.3-a_b",
      "1.2.3+a b",
      "1.2.3-é",
      "-1.2.3",
      "1.-2.3",
      "a.b.c",
      "1..3",
      "18446744073709551616.0.0",  // beyond 64 bits
  };
  for (const auto& text : cases) {
    EXPECT_FALSE(Semver::parse(text)) << text;
  }
}

// 2 before 10 shows that numeric identifiers compare as numbers. The twenty-digit identifier is
// wider than 64 bits yet still sorts as a number, after 10 and before any alphanumeric identifier.
// A longer identifier list follows its own prefix, and a release follows all of its pre-releases.
TEST(Semver, PrecedenceFollowsTheRules) {
  // Each lower than the next.
  const std::string ordered[] = {
      "0.9.99",
      "1.0.0-0",
      "1.0.0-2",
      "1.0.0-10",
      "1.0.0-99999999999999999999",
      "1.0.0-alpha",
      "1.0.0-alpha.1",
      "1.0.0-alpha.beta",
      "1.0.0-beta",
      "1.0.0-beta.2",
      "1.0.0-beta.11",
      "1.0.0-rc.1",
      "1.0.0",
      "1.0.1",
      "1.1.0",
      "2.0.0",
      "10.0.0",
  };
  // Checking every pair, not only neighbours, covers the whole ordering. With 17 entries that is
  // 17*16/2 = 136 pairs, each tested in both directions.
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    for (std::size_t j = i + 1; j < std::size(ordered); ++j) {
      EXPECT_EQ(compare_precedence(v(ordered[i]), v(ordered[j])), std::strong_ordering::less)
          << ordered[i] << " < " << ordered[j];
      EXPECT_EQ(compare_precedence(v(ordered[j]), v(ordered[i])), std::strong_ordering::greater)
          << ordered[j] << " > " << ordered[i];
    }
  }
  // Build metadata does not count.
  EXPECT_EQ(compare_precedence(v("1.0.0+a"), v("1.0.0+b.2")), std::strong_ordering::equal);
  // Equality holds even when only one side carries build metadata.
  EXPECT_EQ(compare_precedence(v("1.0.0-rc.1+x"), v("1.0.0-rc.1")), std::strong_ordering::equal);
}

}  // namespace
}  // namespace murlo
