#pragma once
// An outbox on the headless shell, in a temporary data folder of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "app/app.h"
#include "outbox/outbox.h"
#include "shell/headless/headless_shell.h"
#include "state/app_state.h"

namespace murlo::testing {

class ScratchFolder {
 public:
  explicit ScratchFolder(
      const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
    std::random_device random;
    path_ = base / ("murlo-outbox-" + std::to_string(random()) + "-" + std::to_string(random()));
    std::filesystem::create_directories(path_);
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::shared_ptr<const AppConfig> identifier_only_config() {
  auto config = std::make_shared<AppConfig>();
  config->identifier = "app.murlo.test";
  return config;
}

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void spill(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class OutboxTest : public ::testing::Test {
 protected:
  OutboxTest() : app(shell, identifier_only_config()) {
    shell.set_roaming_data_folder(roaming.path());
  }

  std::filesystem::path data_folder() const { return roaming.path() / "app.murlo.test"; }
  std::filesystem::path outbox_json() const { return data_folder() / "outbox.json"; }
  std::filesystem::path files_dir() const { return data_folder() / "outbox-files"; }

  ScratchFolder roaming;
  HeadlessShell shell;
  App app;
};

}  // namespace murlo::testing
