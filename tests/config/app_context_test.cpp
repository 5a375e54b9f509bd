/*
 * Checks the configuration that build_app_context derives from the embedded assets: identity and
 * package values, updater settings, the command and permission manifest, the four capabilities
 * with their remote URL pattern, and the window icons decoded from the built-in icon file. The
 * later tests start from default_build_values(), change one value and pass the result to
 * build_app_context_from, which returns either the configuration or an error whose message names
 * the problem. built() reports a failed build as a test failure but still returns a default
 * AppConfig, so the remaining expectations run and show which fields are wrong.
 */
#include "config/app_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config/build_values.h"
#include "config/embedded_assets.h"
#include "config/window_icon.h"

namespace murlo {
namespace {

AppConfig built() {
  auto config = build_app_context(embedded_assets());
  // The ternary reads error() only when there is no value, because an expected that holds a value
  // has no error to show.
  EXPECT_TRUE(config.has_value()) << (config ? "" : config.error().message);
  return config.value_or(AppConfig{});
}

TEST(AppContext, IdentityAndPackage) {
  AppConfig config = built();
  EXPECT_EQ(config.product_name, "Murlo");
  EXPECT_EQ(config.version_text, "1.0.2");
  EXPECT_EQ(config.version.str(), "1.0.2");
  EXPECT_EQ(config.version.major, 1u);
  EXPECT_EQ(config.version.minor, 0u);
  EXPECT_EQ(config.version.patch, 2u);
  EXPECT_EQ(config.identifier, build::kIdentifier);
  // The parsed origin prints with a trailing slash, so the build constant is compared with "/"
  // added.
  EXPECT_EQ(config.web_origin.str(), std::string(build::kWebOrigin) + "/");

  EXPECT_EQ(config.package.name, "Murlo");
  EXPECT_EQ(config.package.version.str(), "1.0.2");
  EXPECT_EQ(config.package.authors, "");
  // The package description must be present and fit on one line.
  EXPECT_FALSE(config.package.description.empty());
  EXPECT_EQ(config.package.description.find('\n'), std::string::npos);
  EXPECT_EQ(config.package.crate_name, "murlo-desktop");

  EXPECT_EQ(config.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                           "icons/128x128@2x.png",
                                                           "icons/icon.icns", "icons/icon.ico"}));
  // The table handed in is kept as it is.
  AssetTable assets = embedded_assets();
  EXPECT_EQ(config.assets.entries, assets.entries);
  EXPECT_EQ(config.assets.size, assets.size);
}

TEST(AppContext, UpdaterSettings) {
  AppConfig config = built();
  ASSERT_EQ(config.updater.endpoints.size(), 2u);
  // Joining both endpoints with ';' must give the build constant, so that constant is a
  // ';'-separated list of exactly these two addresses.
  EXPECT_EQ(config.updater.endpoints[0] + ";" + config.updater.endpoints[1],
            build::kUpdateEndpoints);
  for (const std::string& endpoint : config.updater.endpoints) {
    EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
    // Each address keeps the {{target}} and {{arch}} placeholders unexpanded.
    EXPECT_TRUE(endpoint.ends_with("/desktop/update-{{target}}-{{arch}}.json")) << endpoint;
  }
  EXPECT_NE(config.updater.endpoints[0], config.updater.endpoints[1]);
  EXPECT_EQ(config.updater.pubkey, build::kUpdatePubkey);
  EXPECT_EQ(config.updater.pubkey.size(), 152u);
  EXPECT_TRUE(config.updater.require_signed_version);
  EXPECT_EQ(config.updater.windows_install_mode, "passive");
  EXPECT_EQ(config.updater.test_ca_file, build::kTestCaFile);
}

TEST(AppContext, PermissionManifest) {
  AppConfig config = built();
  ASSERT_EQ(config.app_commands.size(), 28u);
  EXPECT_EQ(config.app_commands.front(), "bar_hide");
  EXPECT_EQ(config.app_commands.back(), "web_ready");
  EXPECT_TRUE(std::ranges::is_sorted(config.app_commands));
  // debug_log is a known command, even though the capability test below shows that no capability
  // grants it.
  EXPECT_NE(std::ranges::find(config.app_commands, "debug_log"), config.app_commands.end());

  ASSERT_EQ(config.app_permissions.size(), 56u);
  // Permission ids use hyphens where command names use underscores, as allow-bar-submit-voice does
  // for bar_submit_voice. The loop below checks that no id keeps an underscore.
  for (const char* id : {"allow-bar-submit-voice", "deny-bar-submit-voice",
                         "allow-notify-request-permission", "deny-notify-request-permission",
                         "allow-debug-log", "deny-debug-log", "allow-boot-state"}) {
    EXPECT_NE(std::ranges::find(config.app_permissions, id), config.app_permissions.end()) << id;
  }
  for (const std::string& id : config.app_permissions) {
    EXPECT_TRUE(id.starts_with("allow-") || id.starts_with("deny-")) << id;
    EXPECT_EQ(id.find('_'), std::string::npos) << id;
  }
}

TEST(AppContext, CapabilitiesAndRemotePattern) {
  AppConfig config = built();
  ASSERT_EQ(config.capabilities.size(), 4u);
  const char* ids[] = {"main-remote", "main-local", "bar-local", "toast-local"};
  const char* windows[] = {"main", "main", "bar", "toast"};
  // The four capabilities come in a fixed order, and none of them lists a deny- permission or
  // allow-debug-log.
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(config.capabilities[i].identifier, ids[i]);
    EXPECT_EQ(config.capabilities[i].window, windows[i]);
    for (const std::string& permission : config.capabilities[i].permissions) {
      EXPECT_FALSE(permission.starts_with("deny-")) << permission;
      EXPECT_NE(permission, "allow-debug-log");
    }
  }
  // main-remote has one permission fewer than main-local, whose first entry is allow-boot-state.
  // The toast gets only core:event:default.
  EXPECT_EQ(config.capabilities[0].permissions.size(), 19u);
  EXPECT_EQ(config.capabilities[1].permissions.size(), 20u);
  EXPECT_EQ(config.capabilities[1].permissions.front(), "allow-boot-state");
  EXPECT_EQ(config.capabilities[3].permissions, std::vector<std::string>{"core:event:default"});

  const GrantContext& remote = config.capabilities[0].context;
  ASSERT_EQ(remote.kind, GrantContext::Kind::Remote);
  ASSERT_TRUE(remote.pattern.has_value());
  EXPECT_EQ(remote.pattern->text, std::string(build::kWebOrigin) + "/*");
  EXPECT_EQ(remote.pattern->protocol, "https");
  EXPECT_EQ(remote.pattern->pathname, "/*");
  EXPECT_EQ(remote.pattern->search, "*");
  EXPECT_EQ(remote.pattern->hash, "*");
  // The other three capabilities are local and carry no pattern.
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(config.capabilities[i].context.kind, GrantContext::Kind::Local);
    EXPECT_FALSE(config.capabilities[i].context.pattern.has_value());
  }
}

TEST(AppContext, DefaultWindowIconComesFromTheBuiltInIcon) {
  AppConfig config = built();
  // A build without an embedded icon file skips the pixel checks instead of failing.
  if (embedded_icon_file().empty()) GTEST_SKIP() << "built without icons/icon.ico";
  ASSERT_TRUE(config.default_window_icon.has_value());
  const RgbaImage& icon = *config.default_window_icon;
  ASSERT_EQ(icon.width, 32u);
  ASSERT_EQ(icon.height, 32u);
  // Four bytes per pixel: 32 × 32 × 4 = 4096.
  ASSERT_EQ(icon.rgba.size(), 32u * 32u * 4u);
  // A round bird on a transparent square: the corner is clear, the middle of the left half is
  // the teal face (red 0x3A, blue 0xA9 once blue and red are swapped), fully opaque.
  EXPECT_EQ(icon.rgba[3], 0);
  // The pixel offset is (row × width + column) × 4, so row 16, column 6 gives (512 + 6) × 4 =
  // 2072. Byte 3, checked above, is the alpha of the top-left pixel.
  std::size_t at = (16 * 32 + 6) * 4;
  // The margin of 12 per channel leaves room for small colour differences in decoding.
  EXPECT_NEAR(icon.rgba[at], 0x3A, 12);
  EXPECT_NEAR(icon.rgba[at + 1], 0xAF, 12);
  EXPECT_NEAR(icon.rgba[at + 2], 0xA9, 12);
  EXPECT_EQ(icon.rgba[at + 3], 255);

  // The same bird at 256 px for task switchers and docks, taken from the group's own 256 px
  // image rather than the 32 px one blown up.
  ASSERT_TRUE(config.large_window_icon.has_value());
  const RgbaImage& large = *config.large_window_icon;
  ASSERT_EQ(large.width, 256u);
  ASSERT_EQ(large.height, 256u);
  ASSERT_EQ(large.rgba.size(), 256u * 256u * 4u);
  EXPECT_EQ(large.rgba[3], 0);
  // Row 128, column 48 gives (32768 + 48) × 4 = 131264, the same relative spot as row 16, column 6
  // in the 32 px icon.
  at = (128 * 256 + 48) * 4;
  EXPECT_NEAR(large.rgba[at], 0x3A, 12);
  EXPECT_NEAR(large.rgba[at + 2], 0xA9, 12);
  EXPECT_EQ(large.rgba[at + 3], 255);
}

// ---- Values that do not parse stop the building ------------------------------------------------

struct BrokenCase {
  const char* name;
  // The captureless lambdas in kBroken convert to this plain function pointer, and each one
  // changes a single field of the default values.
  void (*change)(BuildValues&);
  // The error message only has to contain this text.
  const char* message_part;
};

// Each case breaks one value. The indexes used (the second endpoint, the second to fourth
// capabilities) rely on the defaults having at least two endpoints and four capabilities.
const BrokenCase kBroken[] = {
    {"version without patch", [](BuildValues& v) { v.version = "1.0"; }, "invalid version"},
    {"version with text", [](BuildValues& v) { v.version = "one"; }, "invalid version"},
    {"empty version", [](BuildValues& v) { v.version = ""; }, "invalid version"},
    {"plain http origin", [](BuildValues& v) { v.web_origin = "http://app.murlo.example"; },
     "not an https origin"},
    {"origin with a path", [](BuildValues& v) { v.web_origin = "https://app.murlo.example/app"; },
     "not an https origin"},
    {"origin with a query", [](BuildValues& v) { v.web_origin = "https://app.murlo.example/?a"; },
     "not an https origin"},
    {"origin that is no URL", [](BuildValues& v) { v.web_origin = "app.murlo.example"; },
     "not an https origin"},
    {"empty identifier", [](BuildValues& v) { v.identifier = ""; }, "identifier"},
    {"http endpoint",
     [](BuildValues& v) { v.update_endpoints[1] = "http://u.example/desktop/update.json"; },
     "not an https address"},
    {"no endpoints", [](BuildValues& v) { v.update_endpoints.clear(); }, "no update endpoint"},
    {"unclosed window pattern", [](BuildValues& v) { v.capabilities[2].window = "[bar"; },
     "invalid window label pattern"},
    {"three-star window pattern", [](BuildValues& v) { v.capabilities[0].window = "***"; },
     "invalid window label pattern"},
    {"unknown permission",
     [](BuildValues& v) { v.capabilities[1].permissions.push_back("allow-launch-rockets"); },
     "unknown permission"},
    {"component permission of no manifest",
     [](BuildValues& v) { v.capabilities[3].permissions.push_back("core:window:default"); },
     "unknown permission"},
    {"deny permission",
     [](BuildValues& v) { v.capabilities[0].permissions.push_back("deny-set-ui"); }, "denies"},
};

TEST(AppContext, BrokenValuesFail) {
  for (const BrokenCase& c : kBroken) {
    // The values are rebuilt from the defaults for every case, so no change carries over into the
    // next case.
    BuildValues values = default_build_values();
    c.change(values);
    auto config = build_app_context_from(values, embedded_assets());
    // ASSERT_FALSE ends the test at the first case that still builds, and the case name shows
    // which one it was.
    ASSERT_FALSE(config.has_value()) << c.name;
    EXPECT_NE(config.error().message.find(c.message_part), std::string::npos)
        << c.name << ": " << config.error().message;
  }
}

TEST(AppContext, RemotePatternFollowsTheOriginsPort) {
  // A test build serves the web application from a local port; the pattern keeps the port, so
  // the same host on its default port is another origin.
  BuildValues values = default_build_values();
  values.web_origin = "https://localhost:8443";
  auto config = build_app_context_from(values, embedded_assets());
  ASSERT_TRUE(config.has_value()) << config.error().message;
  const auto& pattern = config->capabilities[0].context.pattern;
  ASSERT_TRUE(pattern.has_value());
  EXPECT_EQ(pattern->text, "https://localhost:8443/*");
  // The port is kept as its own pattern field, not only in the pattern text.
  EXPECT_EQ(pattern->port, "8443");
  EXPECT_TRUE(pattern->matches(*Url::parse("https://localhost:8443/inbox?x#y")));
  EXPECT_FALSE(pattern->matches(*Url::parse("https://localhost/inbox")));
}

TEST(AppContext, MissingOrMonochromeIconIsNoFailure) {
  BuildValues values = default_build_values();
  // An empty icon file, and eight bytes that decode as no icon, both still give a configuration,
  // only without window icons.
  values.icon_file = {};
  auto config = build_app_context_from(values, embedded_assets());
  ASSERT_TRUE(config.has_value()) << config.error().message;
  EXPECT_FALSE(config->default_window_icon.has_value());

  const std::uint8_t garbage[] = {1, 2, 3, 4, 5, 6, 7, 8};
  values.icon_file = garbage;
  config = build_app_context_from(values, embedded_assets());
  ASSERT_TRUE(config.has_value()) << config.error().message;
  EXPECT_FALSE(config->default_window_icon.has_value());
  EXPECT_FALSE(config->large_window_icon.has_value());
}

}  // namespace
}  // namespace murlo
