#pragma once
// A fresh, empty folder for one test's (or one benchmark's) files, removed with everything in it
// when the object goes, so runs side by side and runs after a crash never see each other's files.
#include <filesystem>
#include <string_view>

namespace murlo::testing {

class ScratchFolder {
 public:
  // Makes "murlo-<name>-XXXXXX" under `base` (readable by the user only); throws when it cannot.
  explicit ScratchFolder(
      std::string_view name = "test",
      const std::filesystem::path& base = std::filesystem::temp_directory_path());
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace murlo::testing
