#pragma once
// Building the application configuration. Every value is fixed when the program is built; the
// program reads no configuration of its own at run time.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "shell/app_config.h"
#include "support/result.h"

namespace murlo {

// A capability as it is declared: which pages in which window get which permissions.
struct CapabilityDecl {
  enum class Pages { Embedded, WebApp };
  std::string identifier;
  std::string window;  // a window-label pattern
  Pages pages = Pages::Embedded;
  std::vector<std::string> permissions;
};

// The values the configuration is built from. default_build_values() gives the program's own;
// a test may change any of them.
struct BuildValues {
  std::string product_name;
  std::string version;     // a semantic version
  std::string identifier;  // reverse-domain name
  std::string web_origin;  // an https origin
  std::vector<std::string> update_endpoints;
  std::string update_pubkey;
  std::string test_ca_file;  // empty outside test builds
  std::string description;
  std::string build_package_name;
  std::vector<std::string> bundle_icons;
  std::vector<CapabilityDecl> capabilities;  // in the order they are enabled
  std::span<const std::uint8_t> icon_file;   // an .ico file; empty: no default window icon
  int icon_size_metric = 0;                  // the system's large-icon size; below 1 counts as 32
};

// The program's 27 commands, in the order of its permission manifest.
const std::vector<std::string>& app_command_names();
// The four capabilities of the program, in the order the configuration enables them.
std::vector<CapabilityDecl> program_capabilities();
BuildValues default_build_values();

// "https://" + host (+ ":" + port when not the default) + "/*", compiled.
Result<UrlPattern> parse_remote_origin_pattern(const Url& web_origin);

// Fails when a value does not parse: the version, the web application origin, an update
// endpoint, a window-label pattern, the remote origin pattern, or a permission that no manifest
// names. A missing or unreadable icon is no failure: the record then has no default window icon.
Result<AppConfig> build_app_context_from(const BuildValues& values, AssetTable assets);
// The program's configuration: build_app_context_from(default_build_values(), assets).
Result<AppConfig> build_app_context(AssetTable assets);

}  // namespace murlo
