// Every command from every window and page against the grants the configuration resolves,
// through the same access check the shells run before the router.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <variant>
#include <vector>

#include "config/app_context.h"
#include "config/embedded_assets.h"
#include "shell/common/access.h"

namespace murlo {
namespace {

// Where a calling page is.
enum class Page { Local, WebApp, Foreign };

struct PageCase {
  const char* url;
  Page kind;
};

// The web application is at https://app.murlo.example in these tests.
const PageCase kPages[] = {
    {"murlo://localhost/index.html", Page::Local},
    {"murlo://localhost/bar.html", Page::Local},
    {"murlo://localhost/toast.html", Page::Local},
    {"murlo://localhost/", Page::Local},
    {"https://app.murlo.example/", Page::WebApp},
    {"https://app.murlo.example", Page::WebApp},
    {"https://app.murlo.example/inbox/today?filter=open&x=%20#murl-12", Page::WebApp},
    {"https://app.murlo.example/?", Page::WebApp},
    {"https://app.murlo.example/#", Page::WebApp},
    {"https://app.murlo.example:443/settings", Page::WebApp},  // the default port, written out
    {"HTTPS://APP.MURLO.EXAMPLE/Inbox", Page::WebApp},
    {"http://app.murlo.example/", Page::Foreign},
    {"http://app.murlo.example:443/", Page::Foreign},
    {"https://app.murlo.example:8443/", Page::Foreign},  // a port on the same host
    {"https://other.example/", Page::Foreign},
    {"https://evil.app.murlo.example/", Page::Foreign},
    {"https://app.murlo.example.evil.example/", Page::Foreign},
    {"https://murlo.example/", Page::Foreign},
    {"about:blank", Page::Foreign},
    {"murlo://otherhost/index.html", Page::Foreign},
    {"https://localhost/index.html", Page::Foreign},
    {"wss://app.murlo.example/", Page::Foreign},
};

// The 19 commands the main window may call, from the web application or a local page alike.
const std::set<std::string> kMainCommands = {"capture_result",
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
                                             "web_ready"};
// The bar's seven commands, callable only from a local page in the bar window.
const std::set<std::string> kBarCommands = {"bar_hide",        "bar_no_recording", "bar_resize",
                                            "bar_show",        "bar_state",        "bar_submit",
                                            "bar_submit_voice"};
// The four event commands, granted to the bar and toast windows.
const std::set<std::string> kEventCommands = {"emit", "emit_to", "listen", "unlisten"};

// The table of grants, written out independently of the code that builds it.
bool expected_admitted(const std::string& command, const std::string& window, Page page) {
  // Foreign pages get nothing from any window. The checks below then split by window name, which
  // is matched exactly and case-sensitively.
  if (page == Page::Foreign) return false;
  if (window == "main") {
    if (kMainCommands.contains(command)) return true;
    return command == "boot_state" && page == Page::Local;
  }
  // From here on only local pages are admitted, so bar_submit from the bar at the web application
  // is refused.
  if (page != Page::Local) return false;
  if (window == "bar") return kBarCommands.contains(command) || kEventCommands.contains(command);
  if (window == "toast") return kEventCommands.contains(command);
  // Any other window name, such as settings, Main or an empty name, gets nothing.
  return false;
}

std::vector<std::string> all_commands() {
  // The event commands are appended to the manifest's names so that they are checked too.
  std::vector<std::string> commands = app_command_names();
  commands.insert(commands.end(), kEventCommands.begin(), kEventCommands.end());
  // Commands of the shell's own components, which no page may call, and near misses.
  for (const char* other :
       {"window_close", "opener_open_url", "open_url", "updater_check", "login_start_enable",
        "shortcut_register", "Set_ui", "set_ui ", "setui", "bar-submit", "allow-set-ui", ""}) {
    // The near misses differ by case, by a trailing space, or by a dropped or changed separator,
    // or they are a permission id or the empty string. None of them is in any expected set, so
    // each must be refused everywhere.
    commands.emplace_back(other);
  }
  return commands;
}

AppConfig config_for_tests() {
  BuildValues values = default_build_values();
  // The origin is fixed so that the page list above can name it directly.
  values.web_origin = "https://app.murlo.example";
  auto config = build_app_context_from(values, embedded_assets());
  EXPECT_TRUE(config.has_value()) << config.error().message;
  return config.value_or(AppConfig{});
}

TEST(Grants, EveryCommandFromEveryWindowAndPage) {
  AppConfig config = config_for_tests();
  std::size_t admitted = 0;
  for (const PageCase& page_case : kPages) {
    auto page = Url::parse(page_case.url);
    ASSERT_TRUE(page.has_value()) << page_case.url;
    // Six window names, including one that differs only by case and an empty one, are tried
    // against every page and every command.
    for (const char* window : {"main", "bar", "toast", "settings", "Main", ""}) {
      for (const std::string& command : all_commands()) {
        auto result = check_access(config.grants, command, window, *page);
        bool expected = expected_admitted(command, window, page_case.kind);
        EXPECT_EQ(std::holds_alternative<const Grant*>(result), expected)
            << command << " from " << window << " at " << page_case.url;
        if (auto* refused = std::get_if<AccessRefused>(&result)) {
          // Every refusal carries the same message form, with the command name in it.
          EXPECT_EQ(refused->message, "Command " + command + " not allowed by ACL");
        } else {
          ++admitted;
          const Grant* grant = std::get<const Grant*>(result);
          // An admitted call's grant names just the calling window and no webview.
          EXPECT_EQ(grant->windows, std::vector<std::string>{window});
          EXPECT_TRUE(grant->webviews.empty());
        }
      }
    }
  }
  // Guards against a run in which nothing is admitted, which the per-call comparison alone would
  // not flag if the expected table also admitted nothing.
  EXPECT_GT(admitted, 0u);
}

TEST(Grants, ResolvedTableShape) {
  AppConfig config = config_for_tests();
  // Exactly the granted commands are in the table: 7 bar, boot_state, 19 main, 4 event.
  EXPECT_EQ(config.grants.size(), 31u);
  // debug_log has no entry at all, since no capability grants it.
  EXPECT_FALSE(config.grants.contains("debug_log"));
  for (const std::string& command : kMainCommands) {
    // at() throws for a missing command, and gtest reports that as a failure of this test.
    const auto& grants = config.grants.at(command);
    ASSERT_EQ(grants.size(), 2u) << command;
    // main-remote comes first, then main-local, as the capabilities are enabled.
    EXPECT_EQ(grants[0].context.kind, GrantContext::Kind::Remote);
    ASSERT_TRUE(grants[0].context.pattern.has_value());
    EXPECT_EQ(grants[0].context.pattern->text, "https://app.murlo.example/*");
    EXPECT_EQ(grants[1].context.kind, GrantContext::Kind::Local);
  }
  // Each event command holds one grant for the bar and one for the toast, in that order.
  for (const std::string& command : kEventCommands) {
    const auto& grants = config.grants.at(command);
    ASSERT_EQ(grants.size(), 2u) << command;
    EXPECT_EQ(grants[0].windows, std::vector<std::string>{"bar"});
    EXPECT_EQ(grants[1].windows, std::vector<std::string>{"toast"});
  }
  // boot_state has a single grant, for the main window.
  ASSERT_EQ(config.grants.at("boot_state").size(), 1u);
  EXPECT_EQ(config.grants.at("boot_state")[0].windows, std::vector<std::string>{"main"});
}

}  // namespace
}  // namespace murlo
