/*
 * Makes a uniquely named temporary folder through mkdtemp and deletes it, with its contents, when
 * the object is destroyed.
 */
#include "scratch_folder.h"

#include <stdlib.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace murlo::testing {

ScratchFolder::ScratchFolder(std::string_view name, const std::filesystem::path& base) {
  std::string pattern = (base / ("murlo-" + std::string(name) + "-XXXXXX")).string();
  // mkdtemp replaces the trailing XXXXXX in place, so `pattern` then holds the path it made.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(),
                            "cannot make a folder in " + base.string());
  }
  path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
  // Errors go into `ignored`, so a folder that is already gone never throws here.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace murlo::testing
