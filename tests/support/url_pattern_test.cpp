/*
 * Tests compile_url_pattern, which turns a constructor string into one pattern per URL component,
 * and the glob-style window label patterns checked by check_window_pattern and matched by
 * window_pattern_matches. Compiled components are brought into the same canonical form that
 * Url::parse gives the same text: lower-case scheme and host, an empty port where the scheme
 * default was written, dot segments resolved and characters percent-encoded. Components the text
 * leaves out compile to the wildcard '*'. Every match test parses the address with Url::parse
 * first, so a pattern is only ever compared with a parsed Url.
 */
#include "support/url_pattern.h"

#include <gtest/gtest.h>

namespace murlo {
namespace {

TEST(UrlPattern, CompilesConstructorStrings) {
  // The rows show several compile rules. A lone '/' path compiles to '*', as a missing path does.
  // An empty '?' or '#' part also leaves '*'. 443 on https and 80 on http compile to an empty
  // port, while 8443 is kept. An escaped '\*' stays escaped in the pathname.
  struct Case {
    const char* text;
    const char* protocol;
    const char* hostname;
    const char* port;
    const char* pathname;
    const char* search;
    const char* hash;
  } cases[] = {
      {"https://app.murlo.example/*", "https", "app.murlo.example", "", "/*", "*", "*"},
      {"https://app.murlo.example", "https", "app.murlo.example", "", "*", "*", "*"},
      {"https://app.murlo.example/", "https", "app.murlo.example", "", "*", "*", "*"},
      {"https://App.Murlo.Example/x?#", "https", "app.murlo.example", "", "/x", "*", "*"},
      {"HTTPS://h.example:443/*", "https", "h.example", "", "/*", "*", "*"},
      {"https://h.example:8443/*", "https", "h.example", "8443", "/*", "*", "*"},
      {"http://h.example:80/a", "http", "h.example", "", "/a", "*", "*"},
      {"https://h.example/a b/x?q=1#top", "https", "h.example", "", "/a%20b/x", "q=1", "top"},
      {"https://h.example/a\\*b", "https", "h.example", "", "/a\\*b", "*", "*"},
      {"https://[::1]:9000/*", "https", "[::1]", "9000", "/*", "*", "*"},
  };
  // pattern->text keeps the constructor string exactly as written, while each component holds its
  // normalised form. Username and password come out as '*' in every row.
  for (const Case& c : cases) {
    auto pattern = compile_url_pattern(c.text);
    ASSERT_TRUE(pattern.has_value()) << c.text << ": " << pattern.error().message;
    EXPECT_EQ(pattern->text, c.text);
    EXPECT_EQ(pattern->protocol, c.protocol) << c.text;
    EXPECT_EQ(pattern->username, "*") << c.text;
    EXPECT_EQ(pattern->password, "*") << c.text;
    EXPECT_EQ(pattern->hostname, c.hostname) << c.text;
    EXPECT_EQ(pattern->port, c.port) << c.text;
    EXPECT_EQ(pattern->pathname, c.pathname) << c.text;
    EXPECT_EQ(pattern->search, c.search) << c.text;
    EXPECT_EQ(pattern->hash, c.hash) << c.text;
  }
}

// A pattern without wildcards is literal text that the URL parser would also read: it must
// match the address that text parses to, with every part in the parser's canonical form.
TEST(UrlPattern, ALiteralPatternMatchesTheAddressItSpells) {
  // The rows pair literal text with the components the URL parser turns it into. Tabs and line
  // breaks are dropped. Dot segments, percent-encoded ones included, are resolved in the path but
  // not in the hash. The bare host 8443 is one 32-bit IPv4 number, 32*256+251, so it becomes
  // 0.0.32.251. IPv6 is compressed and lower-cased, and the port 0443 loses its leading zero and
  // then its default.
  struct Case {
    const char* text;
    const char* hostname;
    const char* port;
    const char* pathname;
    const char* search;
    const char* hash;
  } cases[] = {
      {"https://a.b/x^y", "a.b", "", "/x%5Ey", "*", "*"},
      {"https://a.b/x/./y", "a.b", "", "/x/y", "*", "*"},
      {"https://a.b/x/../y", "a.b", "", "/y", "*", "*"},
      {"https://a.b/x/%2e%2E/y", "a.b", "", "/y", "*", "*"},
      {"https://a.b/x/..", "a.b", "", "/", "*", "*"},
      {"https://a.b/x\ty", "a.b", "", "/xy", "*", "*"},
      {"https://a.b/x\ny\r", "a.b", "", "/xy", "*", "*"},
      {"https://a.b/x \n", "a.b", "", "/x", "*", "*"},
      {"https://8443/x", "0.0.32.251", "", "/x", "*", "*"},
      {"https://0x7f.1/x", "127.0.0.1", "", "/x", "*", "*"},
      {"https://[0:0::1]/x", "[::1]", "", "/x", "*", "*"},
      {"https://[0:0::1]:0443/x", "[::1]", "", "/x", "*", "*"},
      {"https://[::FFFF:1.2.3.4]:8443/x", "[::ffff:102:304]", "8443", "/x", "*", "*"},
      {"https://a.b/x?it's^", "a.b", "", "/x", "it%27s^", "*"},
      {"https://a.b/x?q#`^", "a.b", "", "/x", "q", "%60^"},
      {"https://a.b/x#y/./z", "a.b", "", "/x", "*", "y/./z"},
  };
  for (const Case& c : cases) {
    auto pattern = compile_url_pattern(c.text);
    ASSERT_TRUE(pattern.has_value()) << c.text << ": " << pattern.error().message;
    EXPECT_EQ(pattern->hostname, c.hostname) << c.text;
    EXPECT_EQ(pattern->port, c.port) << c.text;
    EXPECT_EQ(pattern->pathname, c.pathname) << c.text;
    EXPECT_EQ(pattern->search, c.search) << c.text;
    EXPECT_EQ(pattern->hash, c.hash) << c.text;
    // Parsing the same text as a URL and matching it against the pattern checks that both sides
    // normalise alike; any component left in a different form would make the match fail.
    auto url = Url::parse(c.text);
    ASSERT_TRUE(url.has_value()) << c.text;
    EXPECT_TRUE(pattern->matches(*url)) << c.text << " against " << url->str();
  }
}

// The refused forms include a missing scheme or host, a wildcard inside the hostname or port, user
// info, and ports out of range or not numeric. Syntax that URLPattern gives meaning beyond a bare
// '*' is refused too: named and regex groups, braces, modifiers, '**' and a trailing backslash. So
// are non-ASCII hosts, malformed IP addresses and a dot segment that follows a wildcard.
TEST(UrlPattern, RefusesWhatItCannotCompile) {
  for (const char* text : {"",
                           "/*",
                           "app.murlo.example/*",
                           "https:app.murlo.example",
                           "https://",
                           "https:///x",
                           "https://*.murlo.example/*",
                           "https://user@app.murlo.example/*",
                           "https://app.murlo.example:*/",
                           "https://app.murlo.example:99999/",
                           "https://app.murlo.example:-1/",
                           "https://app.murlo.example:8x/",
                           "https://app.murlo.example/:id",
                           "https://app.murlo.example/(.*)",
                           "https://app.murlo.example/{a}?",
                           "https://app.murlo.example/*?",
                           "https://app.murlo.example/**",
                           "https://app.murlo.example/a+",
                           "https://app.murlo.example/a\\",
                           "https://[::1/",
                           "1https://x.example/",
                           "https://bücher.example/",
                           "https://1.2.3.4.5/x",
                           "https://[0:0:1]/x",
                           "https://a.b/*x/../y"}) {
    EXPECT_FALSE(compile_url_pattern(text).has_value()) << text;
  }
}

TEST(UrlPattern, Matches) {
  struct Case {
    const char* pattern;
    const char* url;
    bool matches;
  } cases[] = {
      {"https://app.murlo.example/*", "https://app.murlo.example/", true},
      {"https://app.murlo.example/*", "https://app.murlo.example/a/b?c=d#e", true},
      {"https://app.murlo.example/*", "https://APP.murlo.example:443/x", true},
      {"https://app.murlo.example/*", "https://app.murlo.example:444/x", false},
      {"https://app.murlo.example/*", "http://app.murlo.example/x", false},
      {"https://app.murlo.example/*", "https://murlo.example/x", false},
      {"https://app.murlo.example/*", "https://x.app.murlo.example/x", false},
      {"https://app.murlo.example/*", "about:blank", false},
      {"https://app.murlo.example/*", "murlo://localhost/index.html", false},
      {"https://h.example:8443/*", "https://h.example:8443/", true},
      {"https://h.example:8443/*", "https://h.example/", false},
      {"https://h.example/app/*", "https://h.example/app/", true},
      {"https://h.example/app/*", "https://h.example/app", false},
      {"https://h.example/app/*", "https://h.example/apps/x", false},
      {"https://h.example/a*c", "https://h.example/abbbc", true},
      {"https://h.example/a*c", "https://h.example/abbbcd", false},
      {"https://h.example/a\\*c", "https://h.example/a*c", true},
      {"https://h.example/a\\*c", "https://h.example/abc", false},
      {"https://h.example/a b", "https://h.example/a%20b", true},
      {"https://h.example/x?q=1", "https://h.example/x?q=1", true},
      {"https://h.example/x?q=1", "https://h.example/x?q=2", false},
      {"https://h.example/x?q=1", "https://h.example/x", false},
      {"https://h.example/x#top", "https://h.example/x?any#top", true},
      {"https://h.example/x#top", "https://h.example/x#bottom", false},
  };
  for (const Case& c : cases) {
    auto pattern = compile_url_pattern(c.pattern);
    ASSERT_TRUE(pattern.has_value()) << c.pattern;
    auto url = Url::parse(c.url);
    ASSERT_TRUE(url.has_value()) << c.url;
    EXPECT_EQ(pattern->matches(*url), c.matches) << c.pattern << " against " << c.url;
  }
}

// Window patterns are globs over labels. '*' matches any run, even an empty label, and '?' matches
// exactly one character. Brackets give a set, with '!' for negation, ranges, and a leading ']'
// taken literally. Matching is case-sensitive.
TEST(WindowPattern, CompilesAndMatches) {
  struct Case {
    const char* pattern;
    const char* label;
    bool matches;
  } cases[] = {
      {"main", "main", true},   {"main", "Main", false},    {"main", "main2", false},
      {"main", "", false},      {"*", "toast", true},       {"*", "", true},
      {"**", "bar", true},      {"ma*", "main", true},      {"*n", "main", true},
      {"m?in", "main", true},   {"m?in", "min", false},     {"[bt]ar", "bar", true},
      {"[bt]ar", "car", false}, {"[!bt]ar", "car", true},   {"[a-c]ar", "car", true},
      {"[]]", "]", true},       {"a*b*c", "axxbyyc", true}, {"a*b*c", "axxbyy", false},
  };
  for (const Case& c : cases) {
    // Every pattern in the table must pass the check first, so each match result comes from valid
    // syntax.
    EXPECT_TRUE(check_window_pattern(c.pattern).has_value()) << c.pattern;
    EXPECT_EQ(window_pattern_matches(c.pattern, c.label), c.matches)
        << c.pattern << " against " << c.label;
  }
  // '**' is accepted only as the whole pattern. Three stars, '**' beside other text and unclosed
  // brackets fail the check, and matching with a broken pattern gives false rather than matching
  // any label.
  for (const char* broken : {"[main", "***", "ma**", "**in", "[!", "a[b"}) {
    EXPECT_FALSE(check_window_pattern(broken).has_value()) << broken;
    EXPECT_FALSE(window_pattern_matches(broken, "main")) << broken;
  }
}

}  // namespace
}  // namespace murlo
