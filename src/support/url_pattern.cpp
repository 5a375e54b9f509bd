/*
 * Compiles URL-pattern text into a UrlPattern and matches parsed Urls against it, and separately
 * validates and matches window-label globs. compile_url_pattern splits the text like an address.
 * It keeps scheme, host and port literal and canonical through the URL parser's canonical_url_*
 * functions, and turns path, query and fragment into '*' globs whose literal runs
 * canonical_component canonicalises. UrlPattern::matches compares scheme, host and port exactly
 * and the three globs through component_matches. Window labels use their own syntax ('*', '**',
 * '?', '[...]'), which check_window_pattern validates before window_pattern_matches walks it.
 */
#include "support/url_pattern.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/url.h"

namespace murlo {
namespace {

constexpr std::size_t npos = std::string_view::npos;

bool is_ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
char to_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Characters with a meaning in a pattern component; a literal one is written escaped.
bool is_pattern_syntax(char c) {
  // canonical_component escapes these characters wherever a canonicalised literal still holds one,
  // and refuses them unescaped in raw input, apart from '*', which it treats as the wildcard.
  switch (c) {
    case '*':
    case '\\':
    case ':':
    case '(':
    case ')':
    case '{':
    case '}':
    case '?':
    case '+':
      return true;
    default:
      return false;
  }
}

enum class Component { Pathname, Search, Hash };

// These are the URL parser's defaults, so a pattern port drops out exactly when a URL's port
// would.
std::optional<int> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// One run of literal text in the form the URL parser gives that part of an address, so that
// a pattern written like an address matches the address it parses to ("^" percent-encoded,
// "." and ".." resolved, tabs and line breaks dropped).
Result<std::string> canonical_literal(std::string_view scheme, std::string_view literal,
                                      Component component) {
  switch (component) {
    case Component::Pathname:
      return canonical_url_path(scheme, literal);
    case Component::Search:
      return canonical_url_query(scheme, literal);
    case Component::Hash:
      return canonical_url_fragment(literal);
  }
  return fail("unknown pattern component");
}

// Checks one raw component pattern and writes it in canonical form: each run of literal text
// (with its '\'-escapes taken as the characters they stand for) canonicalised as the URL parser
// would, pattern characters in it escaped, '*' wildcards kept between the runs.
Result<std::string> canonical_component(std::string_view scheme, std::string_view raw,
                                        Component component) {
  std::string out;
  std::string literal;
  // Canonicalises the collected run, escapes any pattern character still in it so
  // component_matches reads it literally, and empties the run; an empty run adds nothing.
  const auto flush_literal = [&]() -> Status {
    if (literal.empty()) return {};
    auto canonical = canonical_literal(scheme, literal, component);
    if (!canonical) return std::unexpected(canonical.error());
    for (char c : *canonical) {
      if (is_pattern_syntax(c)) out += '\\';
      out += c;
    }
    literal.clear();
    return {};
  };
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    // A wildcard ends the current literal run; "**", "*?" and "*+" are refused as modifiers.
    if (c == '*') {
      if (i + 1 < raw.size() && (raw[i + 1] == '*' || raw[i + 1] == '?' || raw[i + 1] == '+')) {
        return fail("pattern modifiers are not supported");
      }
      if (auto flushed = flush_literal(); !flushed) return std::unexpected(flushed.error());
      out += '*';
      continue;
    }
    // An escaped character joins the run as itself. A lone trailing '\' fails, and so does any
    // other unescaped pattern character.
    if (c == '\\') {
      if (i + 1 == raw.size()) return fail("a pattern cannot end in an escape");
      c = raw[++i];
    } else if (is_pattern_syntax(c)) {
      return fail(std::string("unsupported pattern syntax '") + c + "'");
    }
    literal += c;
  }
  if (auto flushed = flush_literal(); !flushed) return std::unexpected(flushed.error());
  return out;
}

// Index of the first of `stops` that is neither escaped nor a modifier of a wildcard.
Result<std::size_t> find_unescaped(std::string_view text, std::string_view stops) {
  // Each '\' is skipped together with the character after it. A '?' right after an unescaped '*'
  // is a modifier and fails instead of starting the query. With no stop character the text size is
  // returned, so the whole text is taken.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
      continue;
    }
    if (stops.find(text[i]) != npos) {
      if (text[i] == '?' && i > 0 && text[i - 1] == '*' && (i < 2 || text[i - 2] != '\\')) {
        return fail("pattern modifiers are not supported");
      }
      return i;
    }
  }
  return text.size();
}

// Only plain host names pass: letters, digits, '-' and '.', so a host holds no wildcards or
// escapes.
bool valid_host_char(char c) {
  return is_ascii_alpha(c) || is_ascii_digit(c) || c == '-' || c == '.';
}

// A pattern component against the matching part of an address: literal text (with '\' escapes)
// and '*' wildcards that take any run of characters.
bool component_matches(std::string_view pattern, std::string_view text) {
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star_p = npos;
  std::size_t star_t = 0;
  while (t < text.size()) {
    if (p < pattern.size()) {
      if (pattern[p] == '*') {
        star_p = ++p;
        star_t = t;
        continue;
      }
      char c = pattern[p];
      std::size_t next = p + 1;
      // An escape matches the character after it; a '\' at the pattern's end matches itself.
      if (c == '\\' && next < pattern.size()) c = pattern[next++];
      if (c == text[t]) {
        p = next;
        ++t;
        continue;
      }
    }
    if (star_p == npos) return false;
    p = star_p;
    t = ++star_t;
  }
  // Once the text is used up, only trailing stars may remain, each matching nothing.
  while (p < pattern.size() && pattern[p] == '*')
    ++p;
  return p == pattern.size();
}

// ---- Window-label globs ----------------------------------------------------------------------

// Matches one "[...]" set at `p` (just after '[') against `c`; `end` gets the index after ']'.
// Nothing when the set is not closed.
std::optional<bool> match_set(std::string_view pattern, std::size_t p, char c, std::size_t& end) {
  // A leading '!' negates the set. The first character is a member even when it is ']', and "a-z"
  // is a range unless ']' follows the '-', so in "[a-]" the '-' is a member.
  bool negated = false;
  if (p < pattern.size() && pattern[p] == '!') {
    negated = true;
    ++p;
  }
  bool found = false;
  bool first = true;
  while (p < pattern.size() && (first || pattern[p] != ']')) {
    first = false;
    char lo = pattern[p];
    char hi = lo;
    if (p + 2 < pattern.size() && pattern[p + 1] == '-' && pattern[p + 2] != ']') {
      hi = pattern[p + 2];
      p += 3;
    } else {
      ++p;
    }
    if (lo <= c && c <= hi) found = true;
  }
  // Running out of pattern before a ']' means the set is not closed.
  if (p >= pattern.size()) return std::nullopt;
  end = p + 1;
  return found != negated;
}

}  // namespace

// Only absolute patterns with "//" and a literal host are accepted. Username and password are
// always "*", and a missing path, query or fragment matches anything.
Result<UrlPattern> compile_url_pattern(std::string_view constructor_string) {
  UrlPattern pattern;
  pattern.text = std::string(constructor_string);
  // The text is read as the URL parser reads an address: control characters and spaces around
  // it go, and so do tabs and line breaks anywhere in it.
  std::string_view trimmed = constructor_string;
  while (!trimmed.empty() && static_cast<unsigned char>(trimmed.front()) <= 0x20)
    trimmed.remove_prefix(1);
  while (!trimmed.empty() && static_cast<unsigned char>(trimmed.back()) <= 0x20)
    trimmed.remove_suffix(1);
  std::string input;
  for (char c : trimmed) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }
  std::string_view rest = input;

  // Scheme.
  std::size_t colon = rest.find(':');
  // The scheme runs to the first ':' and must be non-empty, start with a letter and go on with
  // letters, digits, '+', '-' or '.', so a wildcard scheme fails.
  if (colon == npos || colon == 0) return fail("relative URL patterns are not supported");
  for (std::size_t i = 0; i < colon; ++i) {
    char c = rest[i];
    bool ok =
        is_ascii_alpha(c) || (i > 0 && (is_ascii_digit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return fail("the scheme of a URL pattern must be literal");
    pattern.protocol += to_lower(c);
  }
  rest.remove_prefix(colon + 1);
  if (!rest.starts_with("//")) return fail("a URL pattern needs a host");
  rest.remove_prefix(2);

  // Authority: host and optional port.
  std::size_t authority_end = rest.find_first_of("/?#");
  if (authority_end == npos) authority_end = rest.size();
  std::string_view authority = rest.substr(0, authority_end);
  rest.remove_prefix(authority_end);
  if (authority.find('@') != npos) return fail("user names in URL patterns are not supported");
  std::string_view host = authority;
  std::optional<std::string_view> port_text;
  // Inside brackets only letters, digits, ':' and '.' pass here, and canonical_url_host below does
  // the real IPv6 parse. Text after ']' must be ':' and a port.
  if (host.starts_with('[')) {
    std::size_t close = host.find(']');
    if (close == npos) return fail("unclosed IPv6 address in URL pattern");
    for (char c : host.substr(1, close - 1)) {
      if (!(is_ascii_digit(c) || is_ascii_alpha(c) || c == ':' || c == '.')) {
        return fail("invalid IPv6 address in URL pattern");
      }
    }
    if (close + 1 < host.size()) {
      if (host[close + 1] != ':') return fail("invalid host in URL pattern");
      port_text = host.substr(close + 2);
    }
    host = host.substr(0, close + 1);
  } else {
    std::size_t port_colon = host.find(':');
    if (port_colon != npos) {
      port_text = host.substr(port_colon + 1);
      host = host.substr(0, port_colon);
    }
    for (char c : host) {
      if (!valid_host_char(c)) return fail("the host of a URL pattern must be literal");
    }
  }
  if (host.empty()) return fail("a URL pattern needs a host");
  // As the URL parser writes it: "8443" is the IPv4 address 0.0.32.251, "[0:0::1]" is "[::1]".
  auto hostname = canonical_url_host(pattern.protocol, host);
  if (!hostname) return fail("invalid host in URL pattern: " + hostname.error().message);
  pattern.hostname = std::move(*hostname);
  pattern.username = "*";
  pattern.password = "*";
  if (port_text && !port_text->empty()) {
    int port = 0;
    auto [end, ec] =
        std::from_chars(port_text->data(), port_text->data() + port_text->size(), port);
    if (ec != std::errc() || end != port_text->data() + port_text->size() || port < 0 ||
        port > 65535 || !is_ascii_digit(port_text->front())) {
      return fail("the port of a URL pattern must be a number");
    }
    if (default_port(pattern.protocol) != port) pattern.port = std::to_string(port);
  }

  // Path, query and fragment.
  auto path_end = find_unescaped(rest, "?#");
  if (!path_end) return std::unexpected(path_end.error());
  std::string_view path = rest.substr(0, *path_end);
  rest.remove_prefix(*path_end);
  std::string_view search;
  std::string_view hash;
  if (rest.starts_with('?')) {
    rest.remove_prefix(1);
    auto search_end = find_unescaped(rest, "#");
    if (!search_end) return std::unexpected(search_end.error());
    search = rest.substr(0, *search_end);
    rest.remove_prefix(*search_end);
  }
  if (rest.starts_with('#')) hash = rest.substr(1);

  if (path.empty() || path == "/") path = "*";
  if (search.empty()) search = "*";
  if (hash.empty()) hash = "*";
  auto pathname = canonical_component(pattern.protocol, path, Component::Pathname);
  if (!pathname) return std::unexpected(pathname.error());
  auto search_pattern = canonical_component(pattern.protocol, search, Component::Search);
  if (!search_pattern) return std::unexpected(search_pattern.error());
  auto hash_pattern = canonical_component(pattern.protocol, hash, Component::Hash);
  if (!hash_pattern) return std::unexpected(hash_pattern.error());
  pattern.pathname = std::move(*pathname);
  pattern.search = std::move(*search_pattern);
  pattern.hash = std::move(*hash_pattern);
  return pattern;
}

bool UrlPattern::matches(const Url& url) const {
  if (url.scheme() != protocol) return false;
  if (!url.host() || *url.host() != hostname) return false;
  auto url_port = url.port();
  if (url_port ? port != std::to_string(*url_port) : !port.empty()) return false;
  return component_matches(pathname, url.path()) &&
         component_matches(search, url.query().value_or("")) &&
         component_matches(hash, url.fragment().value_or(""));
}

Status check_window_pattern(std::string_view pattern) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '*') {
      std::size_t run = 1;
      while (i + run < pattern.size() && pattern[i + run] == '*')
        ++run;
      if (run > 2) return fail("invalid window label pattern `" + std::string(pattern) + "`");
      if (run == 2) {
        bool alone =
            (i == 0 || pattern[i - 1] == '/') && (i + 2 == pattern.size() || pattern[i + 2] == '/');
        if (!alone) return fail("invalid window label pattern `" + std::string(pattern) + "`");
      }
      i += run - 1;
    } else if (pattern[i] == '[') {
      std::size_t end = 0;
      if (!match_set(pattern, i + 1, '\0', end)) {
        return fail("invalid window label pattern `" + std::string(pattern) + "`");
      }
      i = end - 1;
    }
  }
  return {};
}

// An invalid pattern matches nothing. Runs of stars collapse, so "**" matches like "*", across '/'
// as well; '?' takes any one character and a set takes one character it contains. Backtracking
// works as in component_matches.
bool window_pattern_matches(std::string_view pattern, std::string_view label) {
  if (!check_window_pattern(pattern)) return false;
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star_p = npos;
  std::size_t star_t = 0;
  while (t < label.size()) {
    if (p < pattern.size()) {
      if (pattern[p] == '*') {
        while (p < pattern.size() && pattern[p] == '*')
          ++p;
        star_p = p;
        star_t = t;
        continue;
      }
      std::size_t next = p + 1;
      bool ok = false;
      if (pattern[p] == '?') {
        ok = true;
      } else if (pattern[p] == '[') {
        ok = match_set(pattern, p + 1, label[t], next).value_or(false);
      } else {
        ok = pattern[p] == label[t];
      }
      if (ok) {
        p = next;
        ++t;
        continue;
      }
    }
    if (star_p == npos) return false;
    p = star_p;
    t = ++star_t;
  }
  while (p < pattern.size() && pattern[p] == '*')
    ++p;
  return p == pattern.size();
}

}  // namespace murlo
