#include "support/json_read.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

#include "support/unicode.h"

namespace murlo::json {

namespace {

using nlohmann::json;

// Nesting deeper than this is refused with an error rather than followed, so a hostile file
// cannot exhaust the stack.
constexpr std::size_t kMaxDepth = 127;

// One key that an object held more than once: the object's place (member names and element
// indices from the root) and the key.
struct Repeat {
  std::vector<std::string> path;
  std::string key;
  json replaced;  // the value the repetition replaced
};

// Builds the value as nlohmann's own DOM parser does, but keeps the last of repeated keys and
// writes down where they were.
class Builder {
 public:
  explicit Builder(json& root) : root_(root) {}

  bool null() { return place(json(nullptr)); }
  bool boolean(bool value) { return place(json(value)); }
  bool number_integer(json::number_integer_t value) {
    // The lexer gives every integer without a sign as unsigned, so a signed zero was written
    // "-0": it is read as the float -0.0, not as the integer 0, so the sign survives a
    // round trip and a field that wants an integer refuses it.
    if (value == 0) return place(json(-0.0));
    return place(json(value));
  }
  bool number_unsigned(json::number_unsigned_t value) { return place(json(value)); }
  bool number_float(json::number_float_t value, const json::string_t& /*text*/) {
    return place(json(value));
  }
  bool string(json::string_t& value) { return place(json(std::move(value))); }
  bool binary(json::binary_t& value) { return place(json::binary(std::move(value))); }

  bool start_object(std::size_t /*elements*/) { return open(json::object()); }
  bool start_array(std::size_t /*elements*/) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t& key) {
    auto& object = stack_.back()->get_ref<json::object_t&>();
    auto [it, inserted] = object.try_emplace(key, nullptr);
    if (!inserted) {
      // The later value replaces the earlier one, and with it whatever the earlier one repeated.
      std::vector<std::string> path = current_path();
      path.push_back(key);
      std::erase_if(repeats_, [&](const Repeat& r) {
        return r.path.size() >= path.size() && std::equal(path.begin(), path.end(), r.path.begin());
      });
      path.pop_back();
      repeats_.push_back(Repeat{std::move(path), key, std::move(it->second)});
      it->second = nullptr;
    }
    keys_.back() = key;
    slot_ = &it->second;
    return true;
  }

  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& error) {
    if (error_.empty()) {
      std::string message = error.what();
      // Drop nlohmann's "[json.exception.parse_error.101] " prefix.
      if (const auto close = message.find("] ");
          message.starts_with("[") && close != message.npos) {
        message.erase(0, close + 2);
      }
      error_ = std::move(message);
    }
    return false;
  }

  const std::string& error() const { return error_; }
  std::vector<Repeat>& repeats() { return repeats_; }

 private:
  // Where the next value goes: the root, the end of the open array, or the slot of the last key.
  json* place_at() {
    if (stack_.empty()) return &root_;
    json& top = *stack_.back();
    if (top.is_array()) {
      auto& array = top.get_ref<json::array_t&>();
      array.emplace_back();
      return &array.back();
    }
    return slot_;
  }

  bool place(json&& value) {
    *place_at() = std::move(value);
    return true;
  }

  bool open(json&& container) {
    if (stack_.size() >= kMaxDepth) {
      if (error_.empty()) error_ = "recursion limit exceeded";
      return false;
    }
    json* at = place_at();
    *at = std::move(container);
    stack_.push_back(at);
    keys_.emplace_back();
    return true;
  }

  bool close() {
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }

  // The member names and element indices that lead from the root to the innermost open value.
  std::vector<std::string> current_path() const {
    std::vector<std::string> path;
    for (std::size_t level = 1; level < stack_.size(); ++level) {
      const json& parent = *stack_[level - 1];
      path.push_back(parent.is_array() ? std::to_string(parent.size() - 1) : keys_[level - 1]);
    }
    return path;
  }

  json& root_;
  std::vector<json*> stack_;       // the open objects and arrays, outermost first
  std::vector<std::string> keys_;  // for each open object, its current key
  json* slot_ = nullptr;
  std::vector<Repeat> repeats_;
  std::string error_;
};

const json* find(const json& root, const std::vector<std::string>& path) {
  const json* at = &root;
  for (const auto& step : path) {
    if (at->is_object()) {
      auto it = at->find(step);
      if (it == at->end()) return nullptr;
      at = &*it;
    } else if (at->is_array()) {
      const std::size_t index = std::stoul(step);
      if (index >= at->size()) return nullptr;
      at = &(*at)[index];
    } else {
      return nullptr;
    }
  }
  return at;
}

}  // namespace

std::span<const std::string> Document::repeated_keys(const nlohmann::json& object) const {
  if (repeated_.empty()) return {};
  auto it = repeated_.find(&object);
  if (it == repeated_.end()) return {};
  return it->second.keys;
}

std::vector<const nlohmann::json*> Document::replaced_values(const nlohmann::json& object,
                                                             std::string_view key) const {
  std::vector<const nlohmann::json*> values;
  if (repeated_.empty()) return values;
  auto it = repeated_.find(&object);
  if (it == repeated_.end()) return values;
  for (const auto& [k, value] : it->second.replaced) {
    if (k == key) values.push_back(&value);
  }
  return values;
}

Result<Document> read_text(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return fail("a byte-order mark is not allowed");
  if (!unicode::is_valid_utf8(text)) return fail("invalid UTF-8");
  // The parser takes a NUL byte for the end of the input; JSON allows none anywhere.
  if (text.find('\0') != text.npos) return fail("a NUL byte is not allowed");

  Document document;
  Builder builder(*document.root_);
  const bool ok = json::sax_parse(text.data(), text.data() + text.size(), &builder,
                                  json::input_format_t::json, /*strict=*/true,
                                  /*ignore_comments=*/false);
  if (!ok) {
    return fail(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  }
  for (auto& repeat : builder.repeats()) {
    const json* object = find(*document.root_, repeat.path);
    if (object == nullptr) continue;
    auto& repeats = document.repeated_[object];
    if (std::find(repeats.keys.begin(), repeats.keys.end(), repeat.key) == repeats.keys.end()) {
      repeats.keys.push_back(repeat.key);
    }
    repeats.replaced.emplace_back(std::move(repeat.key), std::move(repeat.replaced));
  }
  return document;
}

}  // namespace murlo::json
