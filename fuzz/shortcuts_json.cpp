// shortcuts.json as the program reads it at start. Properties: every accelerator kept parses;
// what was read and written back reads back equal.
#include "fuzz_check.h"
#include "shortcuts/shortcuts.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using murlo::fuzz::check;
  const auto accelerators = murlo::read_shortcuts_text(murlo::fuzz::text_of(data, size));
  for (const auto& [action, accelerator] : accelerators) {
    check(murlo::parse_accelerator(accelerator).has_value(), "a kept accelerator parses");
  }
  const std::string written = murlo::shortcuts_to_json_text(accelerators);
  check(murlo::read_shortcuts_text(written) == accelerators, "written shortcuts read back equal");
  return 0;
}
