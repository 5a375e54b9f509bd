#pragma once
// The program started on the headless shell with two monitors and the cursor on the second, as
// the capture tests need it, plus small helpers for shortcuts, files and the outbox.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "app_fixture.h"
#include "bar/bar.h"
#include "outbox/outbox.h"
#include "pushed.h"
#include "test_files.h"

namespace murlo::testing {

// "acsw": Alt, Control, Shift, Super (Windows logo key).
inline Shortcut keys(std::string_view modifiers, std::string code) {
  Shortcut shortcut;
  shortcut.alt = modifiers.find('a') != std::string_view::npos;
  shortcut.control = modifiers.find('c') != std::string_view::npos;
  shortcut.shift = modifiers.find('s') != std::string_view::npos;
  shortcut.super = modifiers.find('w') != std::string_view::npos;
  shortcut.code = std::move(code);
  return shortcut;
}

inline const Monitor kPrimary{"primary", 0, 0, 1920, 1080, 1.0};
inline const Monitor kRight{"right", 1920, 0, 2560, 1440, 2.0};

class CaptureTest : public AppTest {
 protected:
  CaptureTest() {
    shell.set_monitors({kPrimary, kRight}, 0);
    shell.set_cursor(PhysicalPoint{2000, 100});
  }

  void write_data_file(const std::string& name, const std::string& text) {
    write_file_bytes(data_folder() / name, text);
  }
  std::optional<std::string> data_file(const std::string& name) const {
    std::ifstream in(data_folder() / name, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The names in outbox-files (none when the folder does not exist).
  std::vector<std::string> attachments() const {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry :
         std::filesystem::directory_iterator(data_folder() / "outbox-files", ignored)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  std::size_t queued() {
    auto outbox = app->state->outbox.lock();
    return outbox->items.size();
  }
  void push_texts(int count) {
    auto outbox = app->state->outbox.lock();
    for (int i = 0; i < count; ++i)
      ASSERT_TRUE(
          is_queued(push_murl(*app, *outbox, "text", "queued", std::nullopt, std::nullopt)));
  }

  std::vector<std::string> page_event_names(std::string_view label) const {
    std::vector<std::string> names;
    for (const PageEventRecord& record : shell.page_events(label))
      names.push_back(record.event);
    return names;
  }

  Json main_call(std::string_view name, Json args = Json::object()) {
    return call_ok("main", kWebPage, name, std::move(args));
  }
};

}  // namespace murlo::testing
