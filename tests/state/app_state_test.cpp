// Building the application state from the data folder, and the window theme.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/app.h"
#include "shell/headless/headless_shell.h"
#include "state/app_state.h"

#include "scratch_folder.h"
#include "test_files.h"

namespace murlo {
namespace {

// Each test builds its own App on a headless shell whose roaming data folder is a scratch folder.
// The app's data folder is that folder joined with the configured identifier.
class AppStateTest : public ::testing::Test {
 protected:
  AppStateTest() : app(shell, make_config()) { shell.set_roaming_data_folder(roaming); }

  static std::shared_ptr<const AppConfig> make_config() {
    auto config = std::make_shared<AppConfig>();
    config->identifier = "app.murlo.test";
    return config;
  }

  std::filesystem::path folder() const { return roaming / "app.murlo.test"; }

  void write(const std::string& name, std::string_view bytes) {
    testing::write_file_bytes(folder() / name, bytes);
  }

  // Declaration order matters here: roaming reads scratch, and app is constructed with shell, so
  // these members must keep this order.
  testing::ScratchFolder scratch{"state"};
  std::filesystem::path roaming = scratch.path();
  HeadlessShell shell;
  App app;
};

TEST_F(AppStateTest, PathsJoinTheIdentifierOrFailWithoutAFolder) {
  EXPECT_EQ(app_data_folder(app), folder());
  EXPECT_EQ(ui_json_path(app), folder() / "ui.json");
  // Clearing the folder after the app exists shows that the paths are computed on every call, not
  // cached.
  shell.set_roaming_data_folder(std::nullopt);
  EXPECT_FALSE(app_data_folder(app));
  EXPECT_FALSE(ui_json_path(app));
  auto state = load_app_state(app);
  EXPECT_EQ(current_ui(*state), Ui{});
  EXPECT_FALSE(state->outbox.lock()->file);
}

TEST_F(AppStateTest, ReadsAndCleansUiJsonThenTheOutbox) {
  // "Dark" with a capital letter is not an accepted theme, so it is dropped while every other
  // field is kept.
  write("ui.json", R"({"theme":"Dark","rtl":true,"locale":"en-GB","signedIn":true,)"
                   R"("strings":{"retry":"Again","bogus":"x"},"phrases":["  hi  ",""]})");
  write("outbox.json", R"([{"id":"d1-1","text":"queued","created_ms":1}])");
  auto state = load_app_state(app);
  const Ui ui = current_ui(*state);
  EXPECT_EQ(ui.theme, std::nullopt);
  EXPECT_TRUE(ui.rtl);
  EXPECT_EQ(ui.locale, "en-GB");
  EXPECT_TRUE(ui.signedIn);
  // Unknown keys in "strings" are removed, and known keys are kept.
  EXPECT_EQ(ui.strings, (std::unordered_map<std::string, std::string>{{"retry", "Again"}}));
  // Phrases are trimmed, and a phrase that is empty after trimming is dropped.
  EXPECT_EQ(ui.phrases, std::vector<std::string>{"hi"});
  EXPECT_FALSE(state->page_ready.load());
  EXPECT_FALSE(state->ui.is_poisoned());
  EXPECT_FALSE(state->outbox.is_poisoned());
  auto outbox = state->outbox.lock();
  ASSERT_EQ(outbox->items.size(), 1u);
  EXPECT_EQ(outbox->items[0].text, "queued");

  // ui.json is read before outbox.json.
  const auto reads = shell.records_of("read_file");
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].target, (folder() / "ui.json").string());
  EXPECT_EQ(reads[1].target, (folder() / "outbox.json").string());
}

TEST_F(AppStateTest, EveryRefusedUiJsonGivesTheDefaultAndStaysUntouched) {
  // These are a byte order mark, invalid UTF-8, a repeated key, a null string value, an array,
  // trailing text, a number where a bool belongs, and a bare string. Each one gives the default
  // Ui.
  const std::string refused[] = {
      "\xEF\xBB\xBF{\"rtl\":true}",
      "{\"locale\":\"\xC3\"}",
      R"({"theme":"dark","theme":"dark"})",
      R"({"rtl":true,"strings":{"nope":null}})",
      R"([null,true,null,false,{},[],null])",
      R"({"rtl":true} x)",
      R"({"rtl":1})",
      R"("dark")",
  };
  for (const std::string& text : refused) {
    write("ui.json", text);
    auto state = load_app_state(app);
    EXPECT_EQ(current_ui(*state), Ui{}) << text;
    // The file is read back byte for byte to prove that the refused text was not rewritten.
    std::ifstream in(folder() / "ui.json", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
  }
  EXPECT_TRUE(shell.records_of("store_file").empty());
  EXPECT_TRUE(shell.records_of("store_file_durably").empty());

  // A missing file also gives the default Ui.
  std::filesystem::remove(folder() / "ui.json");
  EXPECT_EQ(current_ui(*load_app_state(app)), Ui{});
}

TEST_F(AppStateTest, ThemeFollowsTheUi) {
  const struct {
    std::optional<std::string> theme;
    WindowTheme expected;
  } cases[] = {
      {"light", WindowTheme::Light},
      {"dark", WindowTheme::Dark},
      {std::nullopt, WindowTheme::FollowSystem},
      {"Dark", WindowTheme::FollowSystem},
  };
  WindowSpec bar;
  bar.label = "bar";
  ASSERT_TRUE(shell.create_window(bar));
  for (const auto& c : cases) {
    Ui ui;
    ui.theme = c.theme;
    apply_theme(app, "bar", ui);
    EXPECT_EQ(shell.theme("bar"), c.expected);
  }
  // A window that cannot take the theme is no error for the caller.
  shell.inject_failure(HeadlessOp::SetWindowTheme, "gone");
  Ui light;
  light.theme = "light";
  apply_theme(app, "bar", light);
  apply_theme(app, "missing", light);
}

}  // namespace
}  // namespace murlo
