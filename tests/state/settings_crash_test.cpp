// A process that keeps rewriting ui.json and shortcuts.json is killed at random moments. Each
// file must then be one of the versions the process wrote, whole: never empty, cut short or a
// mix, which the next start would silently replace with the defaults.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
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

// Writes both files over and over. It tells the parent on `pipe` once it has written its first
// and its second version of both, so the parent kills it only once there is a version to keep,
// however slowly this machine runs it.
[[noreturn]] void run_writer(const std::filesystem::path& folder, int first, int pipe) {
  HeadlessShell shell;
  for (int i = first;; ++i) {
    if (!shell.store_file(folder / "ui.json", ui_to_json_text(ui_version(i))) ||
        !shell.store_file(folder / "shortcuts.json",
                          shortcuts_to_json_text(shortcuts_version(i)))) {
      std::_Exit(3);
    }
    if (i - first < 2 && ::write(pipe, "v", 1) != 1) std::_Exit(4);
  }
}

// Waits for the writer's next version; false when it ended instead.
bool next_version(int pipe) {
  char version = 0;
  ssize_t got = 0;
  do {
    got = ::read(pipe, &version, 1);
  } while (got < 0 && errno == EINTR);
  return got == 1;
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
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  for (int kill = 0; kill < kKills; ++kill) {
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_ends[0]);
      run_writer(folder, kill, pipe_ends[1]);
    }
    ::close(pipe_ends[1]);
    // After its first version, the writer is timed through its second, and struck at a random
    // moment of the time one more takes, so kills land in every step of a save.
    ASSERT_TRUE(next_version(pipe_ends[0])) << "the writer ended before its first version";
    const auto first = std::chrono::steady_clock::now();
    ASSERT_TRUE(next_version(pipe_ends[0])) << "the writer ended before its second version";
    const auto one_version = std::chrono::steady_clock::now() - first;
    std::this_thread::sleep_for(
        std::chrono::nanoseconds(std::uniform_int_distribution<std::int64_t>(
            0, std::chrono::duration_cast<std::chrono::nanoseconds>(one_version).count())(random)));
    ::kill(child, SIGKILL);
    ::close(pipe_ends[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the writer ended with status " << status;

    const std::string label = "kill " + std::to_string(kill);
    const std::string ui = testing::read_file_bytes(folder / "ui.json");
    ASSERT_TRUE(ui_texts.contains(ui)) << label << ": ui.json is not a whole version:\n" << ui;
    ASSERT_TRUE(read_ui_text(ui)) << label;
    const std::string shortcuts = testing::read_file_bytes(folder / "shortcuts.json");
    ASSERT_TRUE(shortcut_texts.contains(shortcuts))
        << label << ": shortcuts.json is not a whole version:\n"
        << shortcuts;
  }
}

}  // namespace
}  // namespace murlo
