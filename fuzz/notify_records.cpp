// Notification requests and triggers as the web application sends them: a JSON value parsed
// by the shell (which knows nothing of repeated keys), and the same text read strictly.
// Properties: the two readings agree where the text repeats no key; a request that was read
// and written back (as the pending list is answered) reads back equal.
#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "notify/notify_records.h"
#include "support/json_read.h"

namespace {

using murlo::fuzz::check;

void check_request(const murlo::Request& request) {
  (void)murlo::validate_request(request, 1.7e12);
  const std::string written = murlo::request_list_to_json_text({request});
  const auto list = nlohmann::json::parse(written, nullptr, false);
  check(!list.is_discarded() && list.is_array() && list.size() == 1,
        "a written request list is a JSON list of one");
  auto again = murlo::read_request(list[0]);
  check(again.has_value(), "a written request reads back");
  check(*again == request, "a written request reads back equal");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = murlo::fuzz::text_of(data, size);
  const auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return 0;

  auto request = murlo::read_request(value);
  auto trigger = murlo::read_trigger(value);
  if (request) check_request(*request);

  if (auto document = murlo::json::read_text(text); document && !document->has_repeated_keys()) {
    const murlo::json::Value strict(*document);
    check(murlo::read_request(strict).has_value() == request.has_value(),
          "the strict reading accepts the request the parsed value gives");
    check(murlo::read_trigger(strict).has_value() == trigger.has_value(),
          "the strict reading accepts the trigger the parsed value gives");
  }
  return 0;
}
