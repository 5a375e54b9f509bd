// Semantic versions as release manifests, signatures' trusted comments and the configuration
// give them. The input is up to three versions, one a line. Properties: an accepted version
// is written back as the very text it was read from; precedence is a total order (reflexive,
// antisymmetric, transitive, and equal exactly when all but the build metadata are equal).
#include <compare>
#include <optional>
#include <vector>

#include "fuzz_check.h"
#include "support/semver.h"

namespace {

using murlo::Semver;
using murlo::fuzz::check;

std::strong_ordering order(const Semver& a, const Semver& b) {
  return murlo::compare_precedence(a, b);
}

bool same_but_build(const Semver& a, const Semver& b) {
  return a.major == b.major && a.minor == b.minor && a.patch == b.patch && a.pre == b.pre;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest = murlo::fuzz::text_of(data, size);
  std::vector<Semver> versions;
  for (int i = 0; i < 3 && !rest.empty(); ++i) {
    const auto [line, after] = murlo::fuzz::split_at(rest, '\n');
    rest = after;
    auto version = Semver::parse(line);
    if (!version) continue;
    check(version->str() == line, "a version is written back as it was read");
    auto again = Semver::parse(version->str());
    check(again && same_but_build(*again, *version) && again->build == version->build,
          "a written version reads back equal");
    versions.push_back(std::move(*version));
  }

  for (const Semver& a : versions) {
    check(order(a, a) == std::strong_ordering::equal, "precedence is reflexive");
    for (const Semver& b : versions) {
      const auto ab = order(a, b);
      check(ab == (0 <=> order(b, a)), "precedence is antisymmetric");
      check((ab == 0) == same_but_build(a, b), "equal precedence is equality but for the build");
      for (const Semver& c : versions) {
        if (ab <= 0 && order(b, c) <= 0) check(order(a, c) <= 0, "precedence is transitive");
      }
    }
  }
  return 0;
}
