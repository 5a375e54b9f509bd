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

}  // namespace murlo
