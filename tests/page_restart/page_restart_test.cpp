// Pages that come back by themselves: a window whose page's process ended gets its page again,
// at once the first time and after a growing, bounded pause while it keeps ending; `main` is
// not offered murls from then until the web application is ready again; a failed load of the
// web application goes back to the boot page's offline state.
#include <algorithm>

#include "app_fixture.h"
#include "bar/bar.h"
#include "outbox/delivery.h"
#include "page_restart/page_restart.h"

namespace murlo::testing {
namespace {

using std::chrono::milliseconds;

class PageRestartTest : public AppTest {
 protected:
  PageRestartTest() { start(); }

  std::size_t loads(std::string_view label) { return shell.loaded_urls(label).size(); }
  std::string last_load(std::string_view label) {
    auto urls = shell.loaded_urls(label);
    return urls.empty() ? "" : urls.back();
  }
  // How many times the web application was offered the murl with this text.
  std::size_t offers(std::string_view text) {
    shell.settle();
    auto scripts = shell.scripts("main");
    return static_cast<std::size_t>(std::ranges::count_if(scripts, [&](const std::string& s) {
      return s.find("capture_text") != std::string::npos &&
             s.find(std::string(text)) != std::string::npos;
    }));
  }
  void capture(std::string_view text) {
    auto reply = shell.call_command("bar", kBarPage, "bar_submit", Json{{"text", text}});
    ASSERT_TRUE(reply.wait().ok);
    shell.settle();
  }
};

TEST_F(PageRestartTest, ThePauseGrowsAndIsBounded) {
  const std::vector<std::pair<std::uint32_t, std::int64_t>> cases = {
      {0, 0},     {1, 0},     {2, 1000},  {3, 2000},   {4, 4000},    {5, 8000},
      {6, 16000}, {7, 30000}, {8, 30000}, {64, 30000}, {1000, 30000}};
  for (const auto& [endings, delay] : cases)
    EXPECT_EQ(page_reload_delay(endings), delay) << endings;
}

TEST_F(PageRestartTest, MainEndedTakesNoMurlUntilTheWebApplicationIsReadyAgain) {
  web_app_ready();
  capture("in flight");
  ASSERT_EQ(offers("in flight"), 1u);

  shell.end_page("main", "crashed");
  EXPECT_FALSE(app->state->page_ready);
  EXPECT_EQ(last_load("main"), kBootPage);
  EXPECT_EQ(shell.stderr_lines().back(),
            "[murlo] the page of window main ended (crashed); loading it again now");

  // The boot page takes its time; a murl captured meanwhile waits with the one in flight, even
  // past the acknowledgement wait and the delivery ticker's turns.
  capture("after the end");
  shell.advance(std::chrono::seconds(90));
  EXPECT_EQ(offers("in flight"), 1u);
  EXPECT_EQ(offers("after the end"), 0u);

  // Ready again: the murl in flight is offered again, first, and acknowledged; the next follows.
  web_app_ready();
  shell.settle();
  EXPECT_EQ(offers("in flight"), 2u);
  EXPECT_EQ(offers("after the end"), 0u);
  std::string id;
  {
    auto outbox = app->state->outbox.lock();
    ASSERT_EQ(outbox->items.size(), 2u);
    EXPECT_EQ(outbox->items.front().text, "in flight");
    EXPECT_EQ(outbox->items.front().tries, 0u);
    id = outbox->items.front().id;
  }
  apply_capture_result(*app, CaptureResult{id, true, std::nullopt});
  EXPECT_EQ(offers("after the end"), 1u);
}

TEST_F(PageRestartTest, APageThatKeepsEndingIsLoadedAgainAfterGrowingPauses) {
  // The bar is open when its page ends: an empty box that holds the focus goes.
  show_bar_window(*app);
  ASSERT_TRUE(shell.visible("bar"));
  const std::size_t lines = shell.stderr_lines().size();

  shell.end_page("bar", "crashed");
  EXPECT_FALSE(shell.visible("bar"));
  EXPECT_EQ(loads("bar"), 1u);
  EXPECT_EQ(last_load("bar"), kBarPage);

  std::size_t expected_loads = 1;
  for (std::int64_t pause : {1000, 2000, 4000, 8000, 16000, 30000, 30000}) {
    shell.end_page("bar", "exceeded its memory limit");
    EXPECT_EQ(shell.stderr_lines().back(),
              "[murlo] the page of window bar ended (exceeded its memory limit); loading it "
              "again in " +
                  std::to_string(pause) + " ms");
    shell.advance(milliseconds(pause - 1));
    EXPECT_EQ(loads("bar"), expected_loads) << "loaded before its pause of " << pause << " ms";
    shell.advance(milliseconds(1));
    EXPECT_EQ(loads("bar"), ++expected_loads) << "not loaded after its pause of " << pause;
    EXPECT_EQ(last_load("bar"), kBarPage);
  }
  EXPECT_EQ(shell.stderr_lines().size(), lines + 8);
  // The other windows are left alone.
  EXPECT_EQ(loads("toast"), 0u);
  EXPECT_EQ(loads("main"), 0u);

  // A page that ran for a while since it was loaded again counts as well: at once again.
  shell.advance(milliseconds(PAGE_SETTLED_MS));
  shell.end_page("bar", "crashed");
  EXPECT_EQ(loads("bar"), ++expected_loads);
  // ... and the one after that waits a step, not the bound.
  shell.end_page("bar", "crashed");
  shell.advance(milliseconds(PAGE_RELOAD_STEP_MS));
  EXPECT_EQ(loads("bar"), ++expected_loads);
}

TEST_F(PageRestartTest, EachWindowGetsItsOwnPageAndItsOwnCount) {
  shell.end_page("toast", "crashed");
  shell.end_page("bar", "crashed");
  EXPECT_EQ(last_load("toast"), "murlo://localhost/toast.html");
  EXPECT_EQ(last_load("bar"), kBarPage);
  // The bar's second ending waits; the main window's first does not.
  shell.end_page("bar", "crashed");
  shell.end_page("main", "crashed");
  EXPECT_EQ(loads("bar"), 1u);
  EXPECT_EQ(last_load("main"), kBootPage);
  shell.advance(milliseconds(PAGE_RELOAD_STEP_MS));
  EXPECT_EQ(loads("bar"), 2u);
}

TEST_F(PageRestartTest, AFailedLoadOfTheWebApplicationGoesBackToTheOfflineBootPage) {
  struct Case {
    std::string address;
    bool offline;
  };
  const std::vector<Case> cases = {
      {"https://app.murlo.test/", true},
      {"https://app.murlo.test/notes?x=1#top", true},
      {"https://app.murlo.test:8443/sign-out", true},
      {"murlo://localhost/index.html", false},  // the boot page itself: nothing to go back to
      {"https://other.example/", false},
      {"http://app.murlo.test/", false},
  };
  for (const Case& c : cases) {
    const std::size_t before = loads("main");
    shell.fire_page_load("main", c.address, PageLoadEvent::Failed);
    EXPECT_EQ(loads("main"), before + (c.offline ? 1 : 0)) << c.address;
    if (c.offline) {
      EXPECT_EQ(last_load("main"), "murlo://localhost/index.html?offline") << c.address;
    }
  }
}

}  // namespace
}  // namespace murlo::testing
