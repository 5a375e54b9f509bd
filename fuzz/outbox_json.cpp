// outbox.json as the program reads it at start: strict JSON, a list of Murl records, where one
// bad murl fails the whole list. Property: a list that was read and written back reads back
// equal, stored field by stored field.
#include "fuzz_check.h"
#include "outbox/outbox.h"

namespace {

bool same_stored(const murlo::Murl& a, const murlo::Murl& b) {
  return a.id == b.id && a.kind == b.kind && a.text == b.text && a.file == b.file &&
         a.mime == b.mime && a.created_ms == b.created_ms && a.refusals == b.refusals &&
         a.tries == b.tries && a.held == b.held;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using murlo::fuzz::check;
  auto items = murlo::read_outbox_text(murlo::fuzz::text_of(data, size));
  if (!items) return 0;

  const std::string written = murlo::outbox_to_json_text(*items);
  auto again = murlo::read_outbox_text(written);
  check(again.has_value(), "a written outbox reads back");
  check(again->size() == items->size(), "a written outbox keeps every murl");
  for (std::size_t i = 0; i < items->size(); ++i) {
    check(same_stored((*again)[i], (*items)[i]), "a written murl reads back equal");
  }
  check(murlo::outbox_to_json_text(*again) == written, "writing again gives the same text");
  for (const murlo::Murl& murl : *items) {
    if (murl.file) (void)murlo::is_plain_file_name(*murl.file);
  }
  return 0;
}
