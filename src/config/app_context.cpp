/*
 * Builds the program's configuration record from values fixed at build time. default_build_values
 * gathers the build constants and the capability declarations of program_capabilities.
 * build_app_context_from checks the version, identifier, web origin and update endpoints. It then
 * writes an allow and a deny permission for each command of app_command_names and resolves each
 * capability's permissions into per-command grants for its window; web-application pages are also
 * tied to the remote origin pattern. Icons are decoded last, and a failure there is not an error;
 * build_app_context chains the two steps.
 */
#include "config/app_context.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "config/build_values.h"
#include "config/window_icon.h"
#include "support/url_pattern.h"

namespace murlo {
namespace {

// Prefixes of the permission identifiers: "allow-" or "deny-" followed by the hyphenated command
// name.
constexpr std::string_view kAllow = "allow-";
constexpr std::string_view kDeny = "deny-";
// The event component's default permission set, and the commands it allows.
constexpr std::string_view kEventDefault = "core:event:default";
// allowed_commands answers exactly this list for the permission kEventDefault, so each of these
// commands receives a grant from each capability naming it.
constexpr std::array<std::string_view, 4> kEventCommands = {"emit", "emit_to", "listen",
                                                            "unlisten"};

// The commands the web application and the boot page may call in window `main`.
constexpr std::array<std::string_view, 19> kMainCommands = {
    "capture_result",
    "desktop_info",
    "get_autostart",
    "get_shortcuts",
    "notify_cancel",
    "notify_list",
    "notify_open_settings",
    "notify_permission",
    "notify_request_permission",
    "notify_schedule",
    "notify_take_response",
    "open_external",
    "reset_shortcuts",
    "set_autostart",
    "set_shortcut",
    "set_ui",
    "show_main",
    "suspend_shortcuts",
    "web_ready",
};
// The commands the embedded page of window `bar` may call; program_capabilities adds kEventDefault
// to their allow permissions.
constexpr std::array<std::string_view, 7> kBarCommands = {
    "bar_hide",  "bar_no_recording", "bar_resize",      "bar_show",
    "bar_state", "bar_submit",       "bar_submit_voice"};

// Permission identifiers use hyphens where command names use underscores: "bar_submit_voice" gives
// "bar-submit-voice".
std::string hyphenated(std::string_view command) {
  std::string out(command);
  std::ranges::replace(out, '_', '-');
  return out;
}

// allow("set_ui") gives "allow-set-ui"; allowed_commands compares permissions against exactly this
// form.
std::string allow(std::string_view command) {
  return std::string(kAllow) + hyphenated(command);
}

// Splits at each ';' and drops empty parts: "a;;b;" gives {"a", "b"}. An empty text gives no
// endpoint, which build_app_context_from then refuses with "no update endpoint".
std::vector<std::string> split_endpoints(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    std::size_t semicolon = text.find(';');
    std::string_view part = text.substr(0, semicolon);
    if (!part.empty()) out.emplace_back(part);
    if (semicolon == std::string_view::npos) break;
    text.remove_prefix(semicolon + 1);
  }
  return out;
}

// Accepts only an https URL with a host whose serialised form is exactly its origin followed by
// "/". Anything else yields the same "not an https origin" error.
Result<Url> parse_web_origin(std::string_view text) {
  auto url = Url::parse(text);
  if (!url || url->scheme() != "https" || !url->host() || url->str() != url->origin() + "/") {
    return fail("the web application origin `" + std::string(text) + "` is not an https origin");
  }
  return url;
}

// The commands one permission allows, or an error for a permission no manifest names. The
// program's own permissions go by their bare identifiers; a component's carry its name.
Result<std::vector<std::string>> allowed_commands(std::string_view permission,
                                                  const std::vector<std::string>& app_commands) {
  // Checked before the program's own commands, so this component permission never reaches the scan
  // below.
  if (permission == kEventDefault) {
    return std::vector<std::string>(kEventCommands.begin(), kEventCommands.end());
  }
  // A permission that is neither allow-<command> nor deny-<command> for any listed command falls
  // through to "unknown permission".
  for (const std::string& command : app_commands) {
    if (permission == allow(command)) return std::vector<std::string>{command};
    // The program's capabilities use no deny permission; the grant table has no place for one.
    if (permission == std::string(kDeny) + hyphenated(command)) {
      return fail("permission `" + std::string(permission) + "` denies; capabilities only allow");
    }
  }
  return fail("unknown permission `" + std::string(permission) + "`");
}

}  // namespace

// Built once on first call and shared. build_app_context_from copies it into config.app_commands,
// and allowed_commands resolves every capability permission against that copy.
const std::vector<std::string>& app_command_names() {
  static const std::vector<std::string> names = {
      "bar_hide",
      "bar_no_recording",
      "bar_resize",
      "bar_show",
      "bar_state",
      "bar_submit",
      "bar_submit_voice",
      "boot_state",
      "capture_result",
      "debug_log",
      "desktop_info",
      "get_autostart",
      "get_shortcuts",
      "notify_cancel",
      "notify_list",
      "notify_open_settings",
      "notify_permission",
      "notify_request_permission",
      "notify_schedule",
      "notify_take_response",
      "open_external",
      "reset_shortcuts",
      "set_autostart",
      "set_shortcut",
      "set_ui",
      "show_main",
      "suspend_shortcuts",
      "web_ready",
  };
  return names;
}

// main-remote gives the web application in `main` the kMainCommands. main-local gives embedded
// pages in `main` the same commands plus boot_state. bar-local gives the bar its commands plus
// event default, and toast-local gives the toast only event default.
std::vector<CapabilityDecl> program_capabilities() {
  using Pages = CapabilityDecl::Pages;
  std::vector<std::string> main_permissions;
  for (std::string_view command : kMainCommands)
    main_permissions.push_back(allow(command));
  // allow-boot-state comes first, then the main permissions in kMainCommands order.
  std::vector<std::string> local_main_permissions = {allow("boot_state")};
  local_main_permissions.insert(local_main_permissions.end(), main_permissions.begin(),
                                main_permissions.end());
  std::vector<std::string> bar_permissions;
  for (std::string_view command : kBarCommands)
    bar_permissions.push_back(allow(command));
  bar_permissions.emplace_back(kEventDefault);
  return {
      {"main-remote", "main", Pages::WebApp, main_permissions},
      {"main-local", "main", Pages::Embedded, local_main_permissions},
      {"bar-local", "bar", Pages::Embedded, bar_permissions},
      {"toast-local", "toast", Pages::Embedded, {std::string(kEventDefault)}},
  };
}

BuildValues default_build_values() {
  BuildValues values;
  values.product_name = "Murlo";
  values.version = build::kVersion;
  values.identifier = build::kIdentifier;
  values.web_origin = build::kWebOrigin;
  // The build constant holds the endpoints as one ';'-separated text.
  values.update_endpoints = split_endpoints(build::kUpdateEndpoints);
  values.update_pubkey = build::kUpdatePubkey;
  values.test_ca_file = build::kTestCaFile;
  values.description =
      "Murlo for the desktop: capture murls from anywhere and hand them to the Murlo web app";
  values.build_package_name = "murlo-desktop";
  values.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                         "icons/icon.icns", "icons/icon.ico"};
  values.capabilities = program_capabilities();
  values.icon_file = embedded_icon_file();
  // No desktop here reports a large-icon size; 32 is the system's own at normal density.
  values.icon_size_metric = 32;
  return values;
}

Result<UrlPattern> parse_remote_origin_pattern(const Url& web_origin) {
  return compile_url_pattern(web_origin.origin() + "/*");
}

// Returns at the first failing check, so no partly built record ever leaves this function.
Result<AppConfig> build_app_context_from(const BuildValues& values, AssetTable assets) {
  AppConfig config;
  config.product_name = values.product_name;
  config.version_text = values.version;
  // Parsed once: the same value goes into config.version and into PackageInfo below.
  auto version = Semver::parse(values.version);
  if (!version) {
    return fail("invalid version `" + values.version + "`: " + version.error().message);
  }
  config.version = *version;
  if (values.identifier.empty()) return fail("the application identifier is empty");
  config.identifier = values.identifier;
  auto origin = parse_web_origin(values.web_origin);
  if (!origin) return std::unexpected(origin.error());
  config.web_origin = *origin;
  config.bundle_icons = values.bundle_icons;

  // The updater's settings.
  if (values.update_endpoints.empty()) return fail("no update endpoint");
  // Each endpoint must parse with the https scheme, but the list is stored as the original texts.
  for (const std::string& endpoint : values.update_endpoints) {
    auto url = Url::parse(endpoint);
    if (!url || url->scheme() != "https") {
      return fail("update endpoint `" + endpoint + "` is not an https address");
    }
  }
  config.updater.endpoints = values.update_endpoints;
  config.updater.pubkey = values.update_pubkey;
  config.updater.require_signed_version = true;
  config.updater.windows_install_mode = "passive";
  config.updater.test_ca_file = values.test_ca_file;

  config.package =
      PackageInfo{values.product_name, *version, "", values.description, values.build_package_name};

  // The permission manifest of the program's own commands.
  config.app_commands = app_command_names();
  // Every command gets both an allow and a deny entry in the manifest, even though
  // allowed_commands refuses deny permissions inside capabilities.
  for (const std::string& command : config.app_commands) {
    config.app_permissions.push_back(allow(command));
    config.app_permissions.push_back(std::string(kDeny) + hyphenated(command));
  }

  // The capabilities, resolved into grants.
  for (const CapabilityDecl& decl : values.capabilities) {
    // The window pattern is checked before any grant of this capability is recorded.
    if (auto ok = check_window_pattern(decl.window); !ok) {
      return fail("capability `" + decl.identifier + "`: " + ok.error().message);
    }
    // The context starts value-initialised. Only a WebApp declaration replaces it below with a
    // Remote context, so embedded capabilities grant with the default context.
    Capability capability{decl.identifier, decl.window, {}, decl.permissions};
    if (decl.pages == CapabilityDecl::Pages::WebApp) {
      auto pattern = parse_remote_origin_pattern(config.web_origin);
      if (!pattern) {
        return fail("capability `" + decl.identifier +
                    "`: remote origin pattern: " + pattern.error().message);
      }
      capability.context = GrantContext{GrantContext::Kind::Remote, std::move(*pattern)};
    }
    for (const std::string& permission : decl.permissions) {
      auto commands = allowed_commands(permission, config.app_commands);
      if (!commands) {
        return fail("capability `" + decl.identifier + "`: " + commands.error().message);
      }
      for (std::string& command : *commands) {
        // Each permission appends one grant per command for the declared window. For example,
        // show_main gets two grants: one from main-remote with the Remote context and one from
        // main-local with the default context.
        config.grants[std::move(command)].push_back(Grant{capability.context, {decl.window}, {}});
      }
    }
    config.capabilities.push_back(std::move(capability));
  }

  // A failed decode, including an empty icon_file, leaves default_window_icon unset without
  // failing the build.
  if (auto icon = decode_window_icon(values.icon_file, values.icon_size_metric)) {
    config.default_window_icon = std::move(*icon);
  }
  // The group's best match for 256 is another size when it has no 256 px image.
  if (auto large = decode_window_icon(values.icon_file, 256);
      large && large->width == 256 && large->height == 256) {
    config.large_window_icon = std::move(*large);
  }
  config.assets = assets;
  return config;
}

Result<AppConfig> build_app_context(AssetTable assets) {
  return build_app_context_from(default_build_values(), assets);
}

}  // namespace murlo
