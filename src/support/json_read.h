#pragma once
// Strict reading of the program's own JSON text (ui.json, outbox.json, shortcuts.json, ...).
//
// The text holds exactly one JSON value; only JSON white space (space, tab, line feed, carriage
// return) may surround it. A byte-order mark, invalid UTF-8, comments, trailing text, a number
// out of the double range and nesting deeper than 127 levels are errors.
//
// A key given twice in one object is not an error here: the object keeps the LAST value, and the
// document remembers which keys each object repeated, with the values they replaced. Whether a
// repetition is an error depends on what reads the object: a record refuses a repeated field
// ("duplicate field `theme`"), a map-typed field keeps the last value (after checking the earlier
// ones as it checks every value), and a key that names no field may repeat freely. The record
// reader (support/record_reader.h) asks `repeated_keys` and `replaced_values` for that.
//
//   auto doc = murlo::json::read_text(R"({"theme":"dark","theme":"light"})");
//   doc->value()["theme"] == "light";
//   doc->repeated_keys(doc->value())  // {"theme"}
//   doc->replaced_values(doc->value(), "theme")  // {"dark"}
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.h"

namespace murlo::json {

class Document {
 public:
  const nlohmann::json& value() const { return *root_; }

  // The keys that `object` (a value inside this document) held more than once, each named once.
  // Empty for values of other documents and for objects without repeated keys.
  std::span<const std::string> repeated_keys(const nlohmann::json& object) const;
  bool has_repeated_keys() const { return !repeated_.empty(); }
  // The earlier values of a repeated key of `object`, in text order (values nested in them know
  // nothing of their own repeated keys).
  std::vector<const nlohmann::json*> replaced_values(const nlohmann::json& object,
                                                     std::string_view key) const;

 private:
  friend Result<Document> read_text(std::string_view text);
  Document() : root_(std::make_unique<nlohmann::json>()) {}

  // Heap-held so that the addresses the side table is keyed by survive moving the document.
  std::unique_ptr<nlohmann::json> root_;
  struct Repeats {
    std::vector<std::string> keys;                                 // each named once
    std::vector<std::pair<std::string, nlohmann::json>> replaced;  // (key, earlier value)
  };
  std::unordered_map<const nlohmann::json*, Repeats> repeated_;
};

// Reads one JSON value from text under the rules above. The error texts are for diagnostics;
// no caller shows them to the user.
Result<Document> read_text(std::string_view text);

}  // namespace murlo::json
