// ui.json as the program reads it at start: strict JSON, the Ui record, then sanitised.
// Properties: a Ui that was read and written back reads back equal, before and after
// sanitising; sanitising twice changes nothing more; the command path (a parsed value) reads
// what the file path reads.
#include "fuzz_check.h"
#include "state/app_state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using murlo::fuzz::check;
  const std::string_view text = murlo::fuzz::text_of(data, size);
  auto ui = murlo::read_ui_text(text);
  if (!ui) return 0;

  const std::string written = murlo::ui_to_json_text(*ui);
  auto again = murlo::read_ui_text(written);
  check(again.has_value(), "a written Ui reads back");
  check(*again == *ui, "a written Ui reads back equal");

  const murlo::Ui clean = murlo::sanitize_ui(*ui);
  check(murlo::sanitize_ui(clean) == clean, "sanitising is idempotent");
  auto clean_again = murlo::read_ui_text(murlo::ui_to_json_text(clean));
  check(clean_again && *clean_again == clean, "a sanitised Ui reads back equal");

  auto as_value = murlo::read_ui_value(murlo::Json::parse(written));
  check(as_value && *as_value == *ui, "the command path reads what the file path reads");
  check(murlo::read_ui_value(murlo::ui_to_json_value(*ui)) == *ui,
        "the value form reads back equal");
  return 0;
}
