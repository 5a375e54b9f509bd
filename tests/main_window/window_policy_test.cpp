// The main window's policies: which addresses it may show, new windows, page loads of its own and
// foreign addresses, and closing it to the tray.
#include "app_fixture.h"

namespace murlo::testing {
namespace {

// The constructor starts the app, so every test begins after set-up with main shown. web() calls a
// command from main's page and expects it to succeed.
class WindowPolicyTest : public AppTest {
 protected:
  WindowPolicyTest() { start(); }
  Json web(std::string_view name, Json args = Json::object()) {
    return call_ok("main", kWebPage, name, std::move(args));
  }
};

TEST_F(WindowPolicyTest, NavigationFilterAllowsWebSchemesOnly) {
  // https, http, blob, data, about and the app's own murlo scheme may load; mailto, file,
  // javascript and ftp are refused.
  const std::vector<std::pair<std::string, bool>> cases = {{"https://app.murlo.test/x", true},
                                                           {"http://other.example/", true},
                                                           {"blob:https://app.murlo.test/1", true},
                                                           {"data:text/html,hi", true},
                                                           {"about:blank", true},
                                                           {"murlo://localhost/index.html", true},
                                                           {"mailto:a@b.c", false},
                                                           {"file:///etc/passwd", false},
                                                           {"javascript:alert(1)", false},
                                                           {"ftp://example.org/", false}};
  for (const auto& [address, allowed] : cases) {
    EXPECT_EQ(shell.attempt_navigation("main", address), allowed) << address;
  }
}

TEST_F(WindowPolicyTest, NewWindowsAreDeniedAndExternalOnesOpened) {
  // Each request is denied in the window. mailto and https addresses go to the system opener,
  // while plain http is dropped.
  shell.request_new_window("main", "mailto:a@b.c");
  shell.request_new_window("main", "https://example.org/");
  shell.request_new_window("main", "http://example.org/");
  EXPECT_EQ(shell.opened_urls(),
            (std::vector<std::string>{"mailto:a@b.c", "https://example.org/"}));
}

TEST_F(WindowPolicyTest, PageLoadsOfOwnAndForeignAddresses) {
  struct Case {
    std::string address;
    bool own;
    bool opened;
  };
  // about:blank is own only when exact; a fragment makes it foreign. An https port on the app host
  // stays own, while http to the same host is foreign but not opened.
  const std::vector<Case> cases = {
      {"https://app.murlo.test/", true, false},
      {"https://app.murlo.test:8443/any?q#f", true, false},
      {"murlo://localhost/index.html", true, false},
      {"about:blank", true, false},
      {"about:blank#x", false, false},
      {"http://app.murlo.test/", false, false},
      {"https://other.example/", false, true},
      {"data:text/html,hi", false, false},
      {"blob:https://app.murlo.test/1", false, false},
  };
  for (const Case& c : cases) {
    // page_ready is set to true before each case, so a foreign load's clearing of it can be seen.
    app->state->page_ready = true;
    // The counts are taken before the event, so each case measures only its own change.
    const auto loads = shell.loaded_urls("main").size();
    const auto opened = shell.opened_urls().size();
    shell.fire_page_load("main", c.address, PageLoadEvent::Started);
    EXPECT_EQ(app->state->page_ready.load(), !c.own) << c.address;
    EXPECT_EQ(shell.loaded_urls("main").size(), loads + (c.own ? 0 : 1)) << c.address;
    EXPECT_EQ(shell.opened_urls().size(), opened + (c.opened ? 1 : 0)) << c.address;
    if (!c.own) {
      // A foreign load sends main back to the app's https address.
      EXPECT_EQ(shell.loaded_urls("main").back(), "https://app.murlo.test/");
    }
    // A finished load of an own page does nothing; a foreign one is handled again.
    shell.fire_page_load("main", c.address, PageLoadEvent::Finished);
    // For a foreign address, Started and Finished each load the app address once, giving two loads
    // in all.
    EXPECT_EQ(shell.loaded_urls("main").size(), loads + (c.own ? 0 : 2)) << c.address;
  }
}

TEST_F(WindowPolicyTest, ClosingMainHidesItAndTheTrayBringsItBack) {
  EXPECT_FALSE(shell.request_close("main"));
  EXPECT_TRUE(shell.window_exists("main"));
  EXPECT_FALSE(shell.visible("main"));
  // The tray's "open" item shows main again and focuses it.
  EXPECT_TRUE(shell.choose_tray_item("open"));
  EXPECT_TRUE(shell.visible("main"));
  EXPECT_EQ(shell.focused_window(), "main");
  // show_main answers null.
  EXPECT_EQ(web("show_main"), Json(nullptr));
}

}  // namespace
}  // namespace murlo::testing
