/*
 * Parses absolute URLs into scheme, host, port, path, query and fragment, builds their
 * serialisation, and offers the same host, path, query and fragment rules on their own for the
 * pattern compiler. Url::parse trims the input, cuts off scheme, fragment and query, then takes
 * one of four routes: file, special or "//" authority, rooted non-special path, or opaque path.
 * Host text goes through parse_special_host or parse_opaque_host, paths through parse_path, and
 * the other parts through encode with a per-part encode set. The href is assembled last from the
 * stored fields plus the userinfo, which only the href holds, and the canonical_url_* functions
 * reuse the same helpers so their output equals what parse stores.
 */
#include "support/url.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace murlo {

namespace {

bool is_alpha(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}
bool is_hex(unsigned char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
// Only meaningful after is_hex: a non-digit is read as a letter a-f in either case, so 'B' gives
// 11.
int hex_value(unsigned char c) {
  if (is_digit(c)) return c - '0';
  return lower(static_cast<char>(c)) - 'a' + 10;
}

std::optional<int> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Special schemes are those with a default port plus "file"; they get stricter host parsing,
// backslash separators and a path that is never empty.
bool is_special(std::string_view scheme) {
  return default_port(scheme).has_value() || scheme == "file";
}

// ---- Percent-encoding ---------------------------------------------------------------------

enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::c0_control:
      return false;
    case EncodeSet::fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::special_query:
      return in_set(c, EncodeSet::query) || c == '\'';
    case EncodeSet::path:
      return in_set(c, EncodeSet::query) || c == '?' || c == '^' || c == '`' || c == '{' ||
             c == '}';
    case EncodeSet::userinfo:
      return in_set(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || (c >= '[' && c <= ']') || c == '|';
  }
  return true;
}

// Works byte by byte, writing each byte in the set as '%' and two upper-case hex digits: a space
// becomes "%20" and the two bytes of U+00E9 become "%C3%A9".
std::string encode(std::string_view text, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// Each '%' followed by two hex digits in either case becomes that byte ("%2f" and "%2F" both give
// '/'); a '%' without two hex digits after it is kept. The decoded byte can be anything, including
// '%' or a control character, so callers check the result afterwards.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '%' && i + 2 < text.size() && is_hex(static_cast<unsigned char>(text[i + 1])) &&
        is_hex(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(hex_value(static_cast<unsigned char>(text[i + 1])) * 16 +
                               hex_value(static_cast<unsigned char>(text[i + 2])));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// ---- Hosts ----------------------------------------------------------------------------------

bool is_forbidden_host_char(unsigned char c) {
  // The URL delimiters are in this list, so a host can never swallow a port, path, query or
  // userinfo.
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Special hosts also refuse the other C0 controls, DEL and '%'; this runs after percent-decoding,
// so "%25" in a host fails here.
bool is_forbidden_domain_char(unsigned char c) {
  return is_forbidden_host_char(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// `compress` is the piece index just after a "::"; the pieces read after it are moved to the end
// once the input is used up. "1::2" fills piece 0 and piece 2 (piece 1 is the zero skipped for
// "::"), then swaps piece 2 into piece 7, giving 1,0,0,0,0,0,0,2. Groups may have at most four hex
// digits, and without "::" exactly eight pieces are required.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t i = 0;
  const auto at = [&](std::size_t k) -> int {
    return k < input.size() ? static_cast<unsigned char>(input[k]) : -1;
  };
  // A leading colon is only allowed as part of "::"; "::1" starts with compress and piece both at
  // 1.
  if (at(i) == ':') {
    if (at(i + 1) != ':') return std::nullopt;
    i += 2;
    compress = ++piece;
  }
  while (at(i) != -1) {
    // A ninth piece cannot fit, whether written out or implied.
    if (piece == 8) return std::nullopt;
    if (at(i) == ':') {
      if (compress) return std::nullopt;
      ++i;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && at(i) != -1 && is_hex(static_cast<unsigned char>(at(i)))) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<unsigned char>(at(i))));
      ++i;
      ++length;
    }
    if (at(i) == '.') {  // an embedded IPv4 address in the last two pieces
      if (length == 0) return std::nullopt;
      i -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(i) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(i) == '.' && numbers_seen < 4) {
            ++i;
          } else {
            return std::nullopt;
          }
        }
        if (at(i) == -1 || !is_digit(static_cast<unsigned char>(at(i)))) return std::nullopt;
        while (at(i) != -1 && is_digit(static_cast<unsigned char>(at(i)))) {
          const int number = at(i) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++i;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    // After a group only ':' (which must be followed by something) or the end may come, so "1:"
    // and "1:2x" fail.
    if (at(i) == ':') {
      ++i;
      if (at(i) == -1) return std::nullopt;
    } else if (at(i) != -1) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // Moves the pieces read after "::" to the end, last one first, leaving zeros where they were.
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

// Writes the address in brackets, in lower-case hex without leading zeros, so 0:0:0:0:0:0:0:1
// gives "[::1]". Because best_length starts at 1, a lone zero piece is written out; the strict '>'
// keeps the earliest of equally long runs.
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is written "::".
  std::size_t best_start = 8;
  std::size_t best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0)
      ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore && address[i] == 0) continue;
    ignore = false;
    // At the run's start only one ':' is added mid-address, because the piece before already wrote
    // its own; at index 0 both colons are needed. `ignore` then skips the run's zeros, so
    // 1,0,0,0,0,0,0,0 gives "[1::]".
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      ignore = true;
      continue;
    }
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "%x", address[i]);
    out += buffer;
    if (i != 7) out += ':';
  }
  return out + "]";
}

// One part of a dotted IPv4 address: decimal, octal with a leading 0, or hex with 0x.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  // An empty part fails. After "0x" the digits are hex, and an empty rest counts as 0. A leading
  // '0' on two or more characters means octal, so "010" is 8 and "09" fails, while "0" alone is
  // decimal.
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (const char ch : part) {
    const auto c = static_cast<unsigned char>(ch);
    int digit = 0;
    if (radix == 16 && is_hex(c)) {
      digit = hex_value(c);
    } else if (is_digit(c) && c - '0' < radix) {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * static_cast<unsigned>(radix) + static_cast<unsigned>(digit);
    // Capping at 2^32 keeps long inputs from overflowing while still failing the range checks in
    // parse_ipv4.
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;  // too large either way; stop growing
  }
  return value;
}

// Returns at least one part: "a.b." gives "a", "b" and an empty last part, and "" gives one empty
// part.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) {
        return is_digit(static_cast<unsigned char>(c));
      })) {
    return true;
  }
  return parse_ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' &&
         (last[1] == 'x' || last[1] == 'X');
}

Result<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  // One trailing dot is allowed ("1.2.3.4."); a second leaves an empty part, which fails.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    auto number = parse_ipv4_number(part);
    if (!number) return fail("invalid IPv4 address");
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail("invalid IPv4 address");
  }
  const std::size_t n = numbers.size();
  if (numbers.back() >= (1ull << (8 * (5 - n)))) return fail("invalid IPv4 address");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < n; ++i)
    address += numbers[i] << (8 * (3 - i));
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// The host of a special URL: a domain in ASCII lower case, an IPv4 or an IPv6 address.
Result<std::string> parse_special_host(std::string_view input) {
  // Brackets mean IPv6, and the result keeps them: "[0:0::1]" gives "[::1]".
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return fail("invalid IPv6 address");
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return fail("invalid IPv6 address");
    return serialize_ipv6(*address);
  }
  // Decoding comes before the checks, so an escaped forbidden character such as "%2F" is refused
  // and "%41" ends up as 'a'. Any byte of 0x80 or above, escaped or not, fails, and so does a host
  // that is empty.
  std::string domain = percent_decode(input);
  for (char& c : domain) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) return fail("international domain names are not supported");
    if (is_forbidden_domain_char(u)) return fail("invalid character in host");
    c = lower(c);
  }
  if (domain.empty()) return fail("empty host");
  if (ends_in_a_number(domain)) return parse_ipv4(domain);
  return domain;
}

// The host of any other URL: kept as written (percent-encoded where needed), in lower case.
Result<std::string> parse_opaque_host(std::string_view input) {
  // A bracketed opaque host goes through the same IPv6 parsing as a special one.
  if (input.starts_with('[')) return parse_special_host(input);
  for (const char ch : input) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_forbidden_host_char(c)) return fail("invalid character in host");
  }
  // Only bytes outside printable ASCII are escaped; '%' and the delimiters not refused above stay
  // as written.
  std::string host = encode(input, EncodeSet::c0_control);
  for (char& c : host)
    c = lower(c);
  return host;
}

// ---- Paths ----------------------------------------------------------------------------------

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Escaped dot forms count too, in any case, because parse_path compares segments after encoding,
// which leaves '.' and '%' untouched.
bool is_single_dot(std::string_view segment) {
  return segment == "." || equals_ignoring_case(segment, "%2e");
}

bool is_double_dot(std::string_view segment) {
  return segment == ".." || equals_ignoring_case(segment, ".%2e") ||
         equals_ignoring_case(segment, "%2e.") || equals_ignoring_case(segment, "%2e%2e");
}

// A hierarchical path: segments percent-encoded, "." and ".." resolved. For special URLs a
// backslash separates segments too, and the path is never empty.
std::string parse_path(std::string_view input, bool special) {
  // An empty special path is "/" and an empty non-special one stays empty. Any other input yields
  // '/' before each kept segment, even input such as "a/b" that does not start with a separator.
  if (input.empty()) return special ? "/" : "";
  const auto is_separator = [&](char c) { return c == '/' || (special && c == '\\'); };
  std::vector<std::string> segments;
  // Only one leading separator is skipped; a second one makes an empty first segment, so "//x"
  // stays "//x".
  std::size_t start = is_separator(input[0]) ? 1 : 0;
  while (true) {
    std::size_t end = start;
    while (end < input.size() && !is_separator(input[end]))
      ++end;
    const bool last = end == input.size();
    std::string segment = encode(input.substr(start, end - start), EncodeSet::path);
    // ".." drops the previous segment if there is one, so "/.." stays at the root. As the last
    // segment, ".." or "." leaves an empty segment so the result ends in '/': "/a/b/.." and "/a/."
    // both give "/a/". Empty segments in the middle are kept, so "/a//b" is unchanged.
    if (is_double_dot(segment)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(std::move(segment));
    }
    if (last) break;
    start = end + 1;
  }
  std::string out;
  for (const auto& segment : segments)
    out += "/" + segment;
  return out;
}

// Every control character below 0x20 counts, as does the space, but no other white space.
bool is_c0_or_space(char c) {
  return static_cast<unsigned char>(c) <= 0x20;
}

std::string without_tabs_and_line_breaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

}  // namespace

Result<Url> Url::parse(std::string_view text) {
  // Surrounding control characters and spaces are dropped, tabs and line breaks anywhere.
  while (!text.empty() && is_c0_or_space(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && is_c0_or_space(text.back()))
    text.remove_suffix(1);
  const std::string input = without_tabs_and_line_breaks(text);
  std::string_view rest = input;

  Url url;
  // The scheme: a letter, then letters, digits, '+', '-' or '.', then ':'.
  std::size_t colon = 0;
  // The scheme must start with a letter and reach a ':' through letters, digits, '+', '-' or '.'.
  // "1http:" and text with no colon fail, and the scheme is stored in lower case.
  if (rest.empty() || !is_alpha(static_cast<unsigned char>(rest[0]))) {
    return fail("not an absolute URL");
  }
  while (colon < rest.size() && rest[colon] != ':') {
    const auto c = static_cast<unsigned char>(rest[colon]);
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') {
      return fail("not an absolute URL");
    }
    ++colon;
  }
  if (colon == rest.size()) return fail("not an absolute URL");
  for (const char c : rest.substr(0, colon))
    url.scheme_ += lower(c);
  rest.remove_prefix(colon + 1);

  const bool special = is_special(url.scheme_);
  const auto is_separator = [&](char c) { return c == '/' || (special && c == '\\'); };

  // Query and fragment come off the end first.
  std::optional<std::string_view> fragment;
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  std::optional<std::string_view> query;
  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }

  std::string userinfo;
  bool opaque_path = false;
  if (url.scheme_ == "file") {
    url.host_ = "";
    if (rest.size() >= 2 && is_separator(rest[0]) && is_separator(rest[1])) {
      rest.remove_prefix(2);
      std::size_t end = 0;
      while (end < rest.size() && !is_separator(rest[end]))
        ++end;
      const std::string_view host = rest.substr(0, end);
      rest.remove_prefix(end);
      if (!host.empty()) {
        auto parsed = parse_special_host(host);
        if (!parsed) return std::unexpected(parsed.error());
        if (*parsed != "localhost") url.host_ = std::move(*parsed);
      }
    }
    url.path_ = parse_path(rest, true);
  } else if (special || rest.starts_with("//")) {
    if (special) {
      while (!rest.empty() && is_separator(rest.front()))
        rest.remove_prefix(1);
    } else {
      rest.remove_prefix(2);
    }
    std::size_t end = 0;
    while (end < rest.size() && !is_separator(rest[end]))
      ++end;
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(end);

    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      const std::string_view credentials = authority.substr(0, at);
      authority.remove_prefix(at + 1);
      const auto split = credentials.find(':');
      const std::string username = encode(credentials.substr(0, split), EncodeSet::userinfo);
      const std::string password = split == std::string_view::npos
                                       ? ""
                                       : encode(credentials.substr(split + 1), EncodeSet::userinfo);
      if (authority.empty()) return fail("missing host");
      if (!username.empty() || !password.empty()) {
        userinfo = username + (password.empty() ? "" : ":" + password) + "@";
      }
    }

    std::string_view host = authority;
    std::optional<std::string_view> port;
    const std::size_t host_end =
        authority.starts_with('[') ? authority.find(']') : authority.find(':');
    if (authority.starts_with('[') && host_end == std::string_view::npos) {
      return fail("invalid IPv6 address");
    }
    const std::size_t colon_at = authority.starts_with('[') ? host_end + 1 : host_end;
    if (colon_at != std::string_view::npos && colon_at < authority.size()) {
      if (authority[colon_at] != ':') return fail("invalid host");
      host = authority.substr(0, colon_at);
      port = authority.substr(colon_at + 1);
    }

    if (host.empty()) {
      if (special) return fail("missing host");
      if (port) return fail("missing host");
      if (!userinfo.empty()) return fail("missing host");
    }
    auto parsed = special ? parse_special_host(host) : parse_opaque_host(host);
    if (!parsed) return std::unexpected(parsed.error());
    url.host_ = std::move(*parsed);

    if (port && !port->empty()) {
      int value = 0;
      for (const char c : *port) {
        if (!is_digit(static_cast<unsigned char>(c))) return fail("invalid port");
        value = value * 10 + (c - '0');
        if (value > 65535) return fail("invalid port");
      }
      if (value != default_port(url.scheme_)) url.port_ = value;
    }
    url.path_ = parse_path(rest, special);
  } else if (rest.starts_with('/')) {
    url.path_ = parse_path(rest, false);
  } else {
    opaque_path = true;
    url.path_ = encode(rest, EncodeSet::c0_control);
  }

  if (query) {
    url.query_ = encode(*query, special ? EncodeSet::special_query : EncodeSet::query);
  }
  if (fragment) url.fragment_ = encode(*fragment, EncodeSet::fragment);

  url.href_ = url.scheme_ + ":";
  if (url.host_) {
    url.href_ += "//" + userinfo + *url.host_;
    if (url.port_) url.href_ += ":" + std::to_string(*url.port_);
  } else if (!opaque_path && url.path_.starts_with("//")) {
    url.href_ += "/.";  // keeps the path from reading as an authority
  }
  url.href_ += url.path_;
  if (url.query_) url.href_ += "?" + *url.query_;
  if (url.fragment_) url.href_ += "#" + *url.fragment_;
  return url;
}

// Because parse already dropped default ports, only a non-default port appears here. Opaque URLs
// and URLs with an empty host, file URLs among them, give "null".
std::string Url::origin() const {
  if (!host_ || host_->empty()) return "null";
  std::string out = scheme_ + "://" + *host_;
  if (port_) out += ":" + std::to_string(*port_);
  return out;
}

Result<std::string> canonical_url_host(std::string_view scheme, std::string_view text) {
  const std::string host = without_tabs_and_line_breaks(text);
  if (scheme == "file") {
    auto parsed = parse_special_host(host);
    if (parsed && *parsed == "localhost") parsed->clear();
    return parsed;
  }
  if (is_special(scheme)) return parse_special_host(host);
  return parse_opaque_host(host);
}

// An empty text stays empty, and a text that starts with a separator is resolved as a whole path.
Result<std::string> canonical_url_path(std::string_view scheme, std::string_view text) {
  const std::string path = without_tabs_and_line_breaks(text);
  if (path.empty()) return path;
  const bool special = is_special(scheme);
  if (path.front() == '/' || (special && path.front() == '\\')) return parse_path(path, special);
  // A piece from the middle of a path is parsed behind a stand-in segment, which then goes, so
  // that its first segment is not taken for the path's start. A ".." that would remove the
  // piece's first segment climbs into whatever comes before the piece, which is not known here.
  std::string parsed = parse_path("/-" + path, special);
  // Example: "a/b/.." is parsed as "/-a/b/..", which resolves to "/-a/" and is returned as "a/";
  // "a/.." resolves to "/" and fails here.
  if (!parsed.starts_with("/-")) return fail("a \"..\" segment climbs out of the path piece");
  return parsed.substr(2);
}

std::string canonical_url_query(std::string_view scheme, std::string_view text) {
  return encode(without_tabs_and_line_breaks(text),
                is_special(scheme) ? EncodeSet::special_query : EncodeSet::query);
}

std::string canonical_url_fragment(std::string_view text) {
  return encode(without_tabs_and_line_breaks(text), EncodeSet::fragment);
}

}  // namespace murlo
