#pragma once
// The application configuration: the one record the shell is started with. Built once at start
// (src/config), read-only afterwards.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/semver.h"
#include "support/url.h"
#include "support/url_pattern.h"

namespace murlo {

// An RGBA image: width x height pixels, four bytes each (red, green, blue, alpha), rows top down.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// One embedded asset: its key ("/bar.js") and its bytes as one Brotli stream.
struct EmbeddedAsset {
  std::string_view key;
  std::string_view brotli;
};
// The asset table, built into the binary from ui/ (sorted by key).
struct AssetTable {
  const EmbeddedAsset* entries = nullptr;
  std::size_t size = 0;
};

// Where a grant applies: the embedded pages served on the shell's own scheme, or remote pages
// whose URL a pattern accepts.
struct GrantContext {
  enum class Kind { Local, Remote } kind = Kind::Local;
  std::optional<UrlPattern> pattern;  // Remote only
};

struct Grant {
  GrantContext context;
  std::vector<std::string> windows;   // window-label patterns; here always one exact label
  std::vector<std::string> webviews;  // page labels; always empty
};

// The resolved grants: command name -> the grants that admit it. Event commands of the shell
// ("emit", "emit_to", "listen", "unlisten") are listed under their plain names.
using GrantTable = std::map<std::string, std::vector<Grant>, std::less<>>;

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // templates with {{target}} and {{arch}}
  std::string pubkey;                  // Base64 of a minisign public key file (152 characters)
  bool require_signed_version = true;
  std::string windows_install_mode = "passive";
  // Test builds only: an extra CA bundle that the transport trusts besides the system's.
  std::string test_ca_file;
};

struct PackageInfo {
  std::string name;
  Semver version;
  std::string authors;
  std::string description;
  std::string crate_name;  // the name the source package is built under
};

struct Capability {
  std::string identifier;
  std::string window;
  GrantContext context;
  std::vector<std::string> permissions;
};

struct AppConfig {
  std::string product_name;  // "Murlo"
  std::string version_text;  // "1.0.2"
  Semver version;
  std::string identifier;  // reverse-domain name; names the data folder and the instance guard
  Url web_origin;          // https origin of the web application
  std::vector<std::string> bundle_icons;
  // Permission data.
  std::vector<std::string> app_commands;     // the program's manifest: 27 command names
  std::vector<std::string> app_permissions;  // "allow-..." and "deny-..." for each
  std::vector<Capability> capabilities;
  GrantTable grants;
  UpdaterSettings updater;
  PackageInfo package;
  std::optional<RgbaImage> default_window_icon;
  // The same icon at 256 px, for the larger sizes that task switchers and docks show; absent
  // when the icon file has no image of that size.
  std::optional<RgbaImage> large_window_icon;
  AssetTable assets;
};

}  // namespace murlo
