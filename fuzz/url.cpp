// URLs as navigations, page loads, external links and the updater's addresses bring them.
// Property: the serialisation of an accepted URL parses to the same URL (and so serialises
// to itself), with the same parts.
#include "support/url.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using murlo::fuzz::check;
  auto url = murlo::Url::parse(murlo::fuzz::text_of(data, size));
  if (!url) return 0;
  (void)url->origin();

  auto again = murlo::Url::parse(url->str());
  check(again.has_value(), "a serialised URL parses");
  check(again->str() == url->str(), "a serialised URL serialises to itself");
  check(again->scheme() == url->scheme() && again->host() == url->host() &&
            again->port() == url->port() && again->path() == url->path() &&
            again->query() == url->query() && again->fragment() == url->fragment(),
        "a serialised URL keeps its parts");
  check(again->origin() == url->origin(), "a serialised URL keeps its origin");
  return 0;
}
