/*
 * Gives each test its own data folder under a fresh scratch folder and an App over a headless
 * shell whose roaming folder points there. The path helpers only build names under that folder and
 * create nothing on disk.
 */
#pragma once
// An outbox on the headless shell, in a temporary data folder of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/app.h"
#include "outbox/outbox.h"
#include "shell/headless/headless_shell.h"
#include "state/app_state.h"

#include "pushed.h"
#include "scratch_folder.h"
#include "test_files.h"

namespace murlo::testing {

inline std::shared_ptr<const AppConfig> identifier_only_config() {
  auto config = std::make_shared<AppConfig>();
  config->identifier = "app.murlo.test";
  return config;
}

class OutboxTest : public ::testing::Test {
 protected:
  // Members are built in declaration order: roaming, then shell, then app. So the App is
  // constructed before the shell's roaming folder is set here, and any folder lookup has to happen
  // later, when a test loads or saves.
  OutboxTest() : app(shell, identifier_only_config()) {
    shell.set_roaming_data_folder(roaming.path());
  }

  std::filesystem::path data_folder() const { return roaming.path() / "app.murlo.test"; }
  std::filesystem::path outbox_json() const { return data_folder() / "outbox.json"; }
  std::filesystem::path files_dir() const { return data_folder() / "outbox-files"; }

  ScratchFolder roaming{"outbox"};
  HeadlessShell shell;
  App app;
};

}  // namespace murlo::testing
