#pragma once
// Compiling the patterns that capabilities are declared with: URL patterns (the URL Pattern
// standard's constructor strings) for remote pages, and glob patterns for window labels.
#include <string>
#include <string_view>

#include "support/result.h"
#include "support/url.h"

namespace murlo {

// A compiled URL pattern (the URL Pattern standard's constructor-string form, restricted to
// what the capabilities use: literal scheme and host, optional port, and path / query / fragment
// patterns made of literal text and '*' wildcards).
struct UrlPattern {
  std::string text;  // the constructor string it was compiled from
  std::string protocol, username, password, hostname, port, pathname, search, hash;
  bool matches(const Url& url) const;
};

// Compiles a constructor string such as "https://app.example/*". Supported: a literal scheme
// followed by "//", a literal host (no user name or password), an optional literal port, and
// path / query / fragment patterns of literal text, '\'-escapes and '*' wildcards. Named groups,
// regular expressions, "{...}" groups and modifiers are refused, as are relative patterns.
// A query or fragment that is absent or empty becomes "*"; so does a path that is absent, empty
// or exactly "/". A host without a port matches only the scheme's default port. Literal text
// is read as the URL parser reads an address (host, path pieces, query and fragment in the
// parser's canonical form), so a pattern without wildcards matches the address it spells.
Result<UrlPattern> compile_url_pattern(std::string_view constructor_string);

// Window-label patterns are globs: '*' any run of characters, '?' one character, "[...]" one of
// a set ("[!...]" none of it, "a-z" ranges). An unclosed set or a run of three or more '*' does
// not compile, nor does "**" that is not the whole of a '/'-separated part.
Status check_window_pattern(std::string_view pattern);
// False for a pattern that does not compile.
bool window_pattern_matches(std::string_view pattern, std::string_view label);

}  // namespace murlo
