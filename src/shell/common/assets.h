#pragma once
// Serving the embedded pages: both shells answer requests on their own scheme through this.
#include <optional>
#include <string>
#include <string_view>

#include "shell/app_config.h"

namespace murlo {

struct ServedAsset {
  std::string bytes;      // the decompressed asset
  std::string mime_type;  // "text/html", "text/javascript", "text/css", "image/png", ...
};

// Exact-key lookup of "/" + name in the table; the decompressed bytes, or nothing.
std::optional<std::string> load_asset(const AssetTable& table, std::string_view key);

// The serving contract: the request path loses a trailing "/" and then its leading "/" (empty
// means "index.html"); the candidates path, path + ".html", path + "/index.html" and
// "index.html" are tried in this order; the first that exists is served with the media type of
// its kind. Nothing only when not even "index.html" exists (or it cannot be decompressed).
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path);

}  // namespace murlo
