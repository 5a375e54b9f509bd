// Weak stand-ins for two shared functions whose real versions are still being written. A weak
// definition keeps the linker from pulling the real object out of its library, so these are
// used until they are deleted; remove them once the real ones are in the tree.
#include <cctype>
#include <string>

#include "shell/common/access.h"
#include "support/url.h"

namespace murlo {

// Enough of the URL parser for the addresses these tests use: scheme://host[:port]/path.
__attribute__((weak)) Result<Url> Url::parse(std::string_view text) {
  Url url;
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return fail("relative URL without a base");
  for (char c : text.substr(0, colon))
    url.scheme_ += static_cast<char>(std::tolower(c));
  std::string_view rest = text.substr(colon + 1);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    auto port = authority.find(':');
    std::string host;
    for (char c : authority.substr(0, port))
      host += static_cast<char>(std::tolower(c));
    if (host.empty()) return fail("empty host");
    url.host_ = host;
    if (port != std::string_view::npos)
      url.port_ = std::stoi(std::string(authority.substr(port + 1)));
    url.path_ = rest.empty() ? "/" : std::string(rest);
    url.href_ = url.scheme_ + "://" + host +
                (url.port_ ? ":" + std::to_string(*url.port_) : std::string()) + url.path_;
  } else {
    url.path_ = std::string(rest);
    url.href_ = url.scheme_ + ":" + url.path_;
  }
  return url;
}

__attribute__((weak)) bool is_local_page(const Url& page) {
  return page.scheme() == kLocalScheme && page.host() == std::string(kLocalHost);
}

// Local grants with exact window labels only.
__attribute__((weak)) std::variant<const Grant*, AccessRefused> check_access(
    const GrantTable& grants, std::string_view command, std::string_view window, const Url& page) {
  if (auto found = grants.find(command); found != grants.end()) {
    for (const Grant& grant : found->second) {
      if (grant.context.kind != GrantContext::Kind::Local || !is_local_page(page)) continue;
      for (const std::string& label : grant.windows) {
        if (label == window) return &grant;
      }
    }
  }
  return AccessRefused{"Command " + std::string(command) + " not allowed by ACL"};
}

}  // namespace murlo
