// A process that keeps rewriting ui.json and shortcuts.json is killed at random moments. Each
// file must then be one of the versions the process wrote, whole: never empty, cut short or a
// mix, which the next start would silently replace with the defaults.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shell/headless/headless_shell.h"
#include "shortcuts/shortcuts.h"
#include "state/app_state.h"

#include "scratch_folder.h"
#include "test_files.h"

namespace murlo {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr int kKills = 40;
#else
constexpr int kKills = 150;
#endif

// Settings of very different sizes, so that a write cut short shows.
Ui ui_version(int i) {
  Ui ui;
  ui.theme = i % 2 == 0 ? "dark" : "light";
  ui.locale = i % 2 == 0 ? "en-GB" : "he";
  for (int p = 0; p < (i % 2 == 0 ? 30 : 1); ++p)
    ui.phrases.push_back("phrase " + std::to_string(p) + std::string(50, 'x'));
  ui.strings["placeholder"] = std::string(i % 2 == 0 ? 230 : 3, 'p');
  return ui;
}

std::map<ShortcutAction, std::string> shortcuts_version(int i) {
  if (i % 2 == 0) return {};
  return {{ShortcutAction::Text, "Control+Alt+F7"},
          {ShortcutAction::Voice, "Control+Shift+KeyV"},
          {ShortcutAction::Screenshot, "Super+Alt+KeyS"}};
}

[[noreturn]] void run_writer(const std::filesystem::path& folder, int first) {
  HeadlessShell shell;
  for (int i = first;; ++i) {
    (void)shell.store_file(folder / "ui.json", ui_to_json_text(ui_version(i)));
    (void)shell.store_file(folder / "shortcuts.json", shortcuts_to_json_text(shortcuts_version(i)));
  }
}

TEST(SettingsCrash, AKillWhileSavingLeavesAWholeOldOrNewFile) {
  std::error_code no_shm;
  testing::ScratchFolder scratch("settings", std::filesystem::is_directory("/dev/shm", no_shm)
                                                 ? std::filesystem::path("/dev/shm")
                                                 : std::filesystem::temp_directory_path());
  const std::filesystem::path folder = scratch.path();
  std::set<std::string> ui_texts;
  std::set<std::string> shortcut_texts;
  for (int i = 0; i < 2; ++i) {
    ui_texts.insert(ui_to_json_text(ui_version(i)));
    shortcut_texts.insert(shortcuts_to_json_text(shortcuts_version(i)));
  }
  std::mt19937 random(std::random_device{}());
  int written = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) run_writer(folder, kill);
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(200, 3000)(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: " << status;

    const std::string label = "kill " + std::to_string(kill);
    if (!std::filesystem::exists(folder / "ui.json")) continue;  // killed before the first
    ++written;
    const std::string ui = testing::read_file_bytes(folder / "ui.json");
    ASSERT_TRUE(ui_texts.contains(ui)) << label << ": ui.json is not a whole version:\n" << ui;
    ASSERT_TRUE(read_ui_text(ui)) << label;
    if (std::filesystem::exists(folder / "shortcuts.json")) {
      const std::string shortcuts = testing::read_file_bytes(folder / "shortcuts.json");
      ASSERT_TRUE(shortcut_texts.contains(shortcuts))
          << label << ": shortcuts.json is not a whole version:\n"
          << shortcuts;
    }
  }
  EXPECT_GT(written, kKills / 2) << "the writer was killed before it wrote, nearly every time";
}

}  // namespace
}  // namespace murlo
