// Accelerators as the web application sends them to set_shortcut (and as shortcuts.json holds
// them). Property: an accepted accelerator, written back in its plain form (the modifiers it
// sets, then its key code), parses to the same shortcut; so does that form in other case.
#include <algorithm>
#include <cctype>
#include <string>

#include "fuzz_check.h"
#include "shortcuts/shortcuts.h"

namespace {

std::string plain_form(const murlo::Shortcut& shortcut) {
  std::string text;
  if (shortcut.alt) text += "Alt+";
  if (shortcut.control) text += "Control+";
  if (shortcut.shift) text += "Shift+";
  if (shortcut.super) text += "Super+";
  return text + shortcut.code;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using murlo::fuzz::check;
  const std::string_view text = murlo::fuzz::text_of(data, size);
  auto shortcut = murlo::parse_accelerator(text);
  if (!shortcut) return 0;
  check(!shortcut->code.empty(), "an accepted accelerator names a key");
  check(shortcut->alt || shortcut->control || shortcut->super,
        "an accepted accelerator has a modifier other than Shift");

  const std::string plain = plain_form(*shortcut);
  check(murlo::parse_accelerator(plain) == shortcut, "the plain form parses to the same shortcut");
  std::string lower = plain;
  std::ranges::transform(lower, lower.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  check(murlo::parse_accelerator(lower) == shortcut, "case does not matter");
  return 0;
}
