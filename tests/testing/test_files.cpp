/*
 * Reads and writes whole files in binary mode, so bytes pass through without newline translation;
 * both throw runtime_error naming the path on failure.
 */
#include "test_files.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace murlo::testing {

std::string read_file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  // Streaming the buffer copies every byte up to end of file; an empty file gives an empty string.
  text << in.rdbuf();
  return text.str();
}

void write_file_bytes(const std::filesystem::path& path, std::string_view bytes) {
  // A bare file name has no parent, so no folder is made for it.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Checked after the write, so a failure to open and a failure to write both throw.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace murlo::testing
