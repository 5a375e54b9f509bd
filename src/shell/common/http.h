#pragma once
// The HTTPS transport both shells use for the updater (libcurl, the system's trust store).
#include <string>

#include "shell/shell.h"

namespace murlo {

// One GET. Only https addresses are fetched (also after redirects); connection and stall
// timeouts and the body limit come from the request. `extra_ca_file` (test builds only) is a
// CA bundle trusted besides the system's; empty for none. Any HTTP status is a response;
// failures to connect, TLS errors, timeouts and oversize bodies are errors.
Result<HttpResponse> curl_http_get(const HttpRequest& request, const std::string& extra_ca_file);

}  // namespace murlo
