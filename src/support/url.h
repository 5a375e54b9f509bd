#pragma once
// URL parsing for what the program needs: the scheme and host in lower case, exact host
// comparison and the serialisation. Follows the WHATWG URL standard for special schemes
// (http, https, ws, wss, ftp, file) and parses "opaque" URLs such as "about:blank",
// "mailto:a@b.c", "data:...", "blob:..." and custom schemes ("murlo://localhost/x").
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace murlo {

class Url {
 public:
  // Fails for text that is no absolute URL (no scheme, bad host, bad port, ...).
  static Result<Url> parse(std::string_view text);

  const std::string& scheme() const { return scheme_; }  // lower case, without ':'
  const std::optional<std::string>& host() const {
    return host_;
  }                                                  // lower case; none for opaque URLs
  std::optional<int> port() const { return port_; }  // absent when default or not given
  const std::string& path() const { return path_; }
  const std::optional<std::string>& query() const { return query_; }        // without '?'
  const std::optional<std::string>& fragment() const { return fragment_; }  // without '#'
  // The full serialisation ("https://app.murlo.example/", "about:blank").
  const std::string& str() const { return href_; }
  // scheme://host[:port] for URLs with a host; "null" otherwise.
  std::string origin() const;

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

 private:
  std::string scheme_;
  std::optional<std::string> host_;
  std::optional<int> port_;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  std::string href_;
};

// How the URL parser writes one part of an address of `scheme` when `text` stands for that part
// alone: the URL pattern compiler puts the literal text of its patterns through these, so that a
// pattern written like an address matches that address. Tabs and line breaks are dropped, as
// the parser drops them anywhere in an address.
// A host as the parser reads it: lower case, IPv4 numbers in dotted decimal, IPv6 compressed.
Result<std::string> canonical_url_host(std::string_view scheme, std::string_view text);
// A path, or a piece of one (percent-encoded, "." and ".." segments resolved within the text).
// A piece that does not begin with '/' stays without one; it fails when a ".." in it would
// remove its own first segment (what it climbs into lies outside the piece).
Result<std::string> canonical_url_path(std::string_view scheme, std::string_view text);
std::string canonical_url_query(std::string_view scheme, std::string_view text);
std::string canonical_url_fragment(std::string_view text);

}  // namespace murlo
