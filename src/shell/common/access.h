#pragma once
// The access check that both shells run for every page call before the router sees it.
#include <string>
#include <string_view>
#include <variant>

#include "shell/app_config.h"
#include "support/url.h"

namespace murlo {

// True when the page address is one of the embedded pages as the shells serve them.
bool is_local_page(const Url& page);

struct AccessRefused {
  std::string message;  // "Command <name> not allowed by ACL"
};

// Admits the call (answers the matching grant) or refuses it with the shell's text.
// `page` is the address of the calling page as the shell last committed it.
std::variant<const Grant*, AccessRefused> check_access(const GrantTable& grants,
                                                       std::string_view command,
                                                       std::string_view window, const Url& page);

}  // namespace murlo
