// URL patterns as capabilities declare them (the configured web origin becomes one), matched
// against the URLs that pages load. The input is a pattern, a NUL byte and a URL.
// Property: a literal pattern (no wildcard, no escape) that compiles matches the URL that its
// own text parses to. It is asked only of texts that can be constructor strings at all, which
// are Unicode text (so valid UTF-8 here), and of texts without control characters or spaces at
// either end: the URL parser strips those from the whole text, a pattern's components keep them.
// Also: a compiled pattern keeps its text; compiling is repeatable.
#include "support/url_pattern.h"
#include "fuzz_check.h"
#include "support/unicode.h"
#include "support/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using murlo::fuzz::check;
  const auto [pattern_text, url_text] =
      murlo::fuzz::split_at(murlo::fuzz::text_of(data, size), '\0');
  auto pattern = murlo::compile_url_pattern(pattern_text);
  if (!pattern) return 0;
  check(pattern->text == pattern_text, "a compiled pattern keeps its text");
  auto again = murlo::compile_url_pattern(pattern_text);
  check(again && again->pathname == pattern->pathname && again->search == pattern->search &&
            again->hash == pattern->hash && again->hostname == pattern->hostname &&
            again->port == pattern->port && again->protocol == pattern->protocol,
        "compiling is repeatable");

  if (auto url = murlo::Url::parse(url_text)) (void)pattern->matches(*url);

  const auto control_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  const bool literal = pattern_text.find_first_of("*\\") == std::string_view::npos &&
                       !pattern_text.empty() && !control_or_space(pattern_text.front()) &&
                       !control_or_space(pattern_text.back()) &&
                       murlo::unicode::is_valid_utf8(pattern_text);
  if (literal) {
    if (auto own = murlo::Url::parse(pattern_text)) {
      check(pattern->matches(*own), "a literal pattern matches the URL its text parses to");
    }
  }
  return 0;
}
