#pragma once
// Whole files read and written in one call, for setting up and checking what the program stores.
#include <filesystem>
#include <string>
#include <string_view>

namespace murlo::testing {

// The file's bytes; throws when it cannot be read (a missing file is a failed test, not "").
std::string read_file_bytes(const std::filesystem::path& path);
// Replaces the file's content with `bytes`, making its folders first; throws when it cannot.
void write_file_bytes(const std::filesystem::path& path, std::string_view bytes);

}  // namespace murlo::testing
