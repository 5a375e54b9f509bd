#include "shell/common/access.h"

#include <algorithm>

#include "shell/shell.h"
#include "support/url_pattern.h"

namespace murlo {

bool is_local_page(const Url& page) {
  return page.scheme() == kLocalScheme && page.host() && *page.host() == kLocalHost;
}

std::variant<const Grant*, AccessRefused> check_access(const GrantTable& grants,
                                                       std::string_view command,
                                                       std::string_view window, const Url& page) {
  if (auto found = grants.find(command); found != grants.end()) {
    // An embedded page is only ever a local page: remote patterns are not asked about it, so a
    // pattern can never widen what the embedded pages may do or the other way round.
    const bool local = is_local_page(page);
    for (const Grant& grant : found->second) {
      bool context_matches =
          grant.context.kind == GrantContext::Kind::Local
              ? local
              : !local && grant.context.pattern && grant.context.pattern->matches(page);
      if (!context_matches) continue;
      bool window_matches = std::ranges::any_of(grant.windows, [&](const std::string& pattern) {
        return window_pattern_matches(pattern, window);
      });
      if (window_matches) return &grant;
    }
  }
  return AccessRefused{"Command " + std::string(command) + " not allowed by ACL"};
}

}  // namespace murlo
