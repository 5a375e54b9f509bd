#include "outbox/outbox.h"

#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <utility>

#include "state/app_state.h"
#include "support/json_read.h"
#include "support/record_reader.h"
#include "support/unicode.h"

namespace murlo {

namespace {

using Bytes16 = unsigned char __attribute__((vector_size(16)));

// The position of the first of the 16 bytes at `p` that needs escaping in a JSON string (a
// control character, a quotation mark or a reverse solidus), or 16 when none does; the bytes are
// also or-ed into `seen`, so the caller learns whether any was outside ASCII. Written with the
// compiler's vector types: SSE2 or NEON, whichever the target has.
std::size_t first_escaped16(const char* p, Bytes16& seen) {
  Bytes16 v;
  std::memcpy(&v, p, sizeof v);
  seen |= v;
  const Bytes16 hits = (v < 0x20) | (v == '"') | (v == '\\');
  std::uint64_t halves[2];
  std::memcpy(halves, &hits, sizeof halves);
  if constexpr (std::endian::native == std::endian::little) {
    if (halves[0] != 0) return static_cast<std::size_t>(std::countr_zero(halves[0])) / 8;
    if (halves[1] != 0) return 8 + static_cast<std::size_t>(std::countr_zero(halves[1])) / 8;
  } else {
    if (halves[0] != 0) return static_cast<std::size_t>(std::countl_zero(halves[0])) / 8;
    if (halves[1] != 0) return 8 + static_cast<std::size_t>(std::countl_zero(halves[1])) / 8;
  }
  return 16;
}

// A JSON string as nlohmann's writer spells it (quotation mark, reverse solidus and control
// characters escaped, everything else as it is), written straight into `out`: a full outbox
// holds megabytes of text, and going through a json value per field costs a copy and a
// character-by-character pass each time. Typed text is mostly ASCII, so the UTF-8 check runs
// only when the escaping pass met a byte outside it, and a text that fails it is written again.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  static constexpr auto kEscaped = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 0x20; ++c)
      table[static_cast<std::size_t>(c)] = true;
    table['"'] = true;
    table['\\'] = true;
    return table;
  }();
  const std::size_t start = out.size();
  Bytes16 seen{};
  bool beyond_ascii = false;
  out += '"';
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // Sixteen bytes at a time: typed text is mostly plain.
    if (text.size() - i >= 16) {
      const std::size_t skip = first_escaped16(text.data() + i, seen);
      i += skip;
      if (skip == 16) continue;
    } else if (!kEscaped[static_cast<unsigned char>(text[i])]) {
      beyond_ascii = beyond_ascii || static_cast<unsigned char>(text[i]) >= 0x80;
      ++i;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    out.append(text.data() + run, i - run);
    run = i + 1;
    char letter = 0;
    switch (c) {
      case '"':
        letter = '"';
        break;
      case '\\':
        letter = '\\';
        break;
      case '\b':
        letter = 'b';
        break;
      case '\f':
        letter = 'f';
        break;
      case '\n':
        letter = 'n';
        break;
      case '\r':
        letter = 'r';
        break;
      case '\t':
        letter = 't';
        break;
      default:
        break;
    }
    if (letter != 0) {
      const char escape[] = {'\\', letter};
      out.append(escape, 2);
    } else {
      const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
      out.append(escape, 6);
    }
    ++i;
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
  std::uint64_t halves[2];
  std::memcpy(halves, &seen, sizeof halves);
  beyond_ascii = beyond_ascii || ((halves[0] | halves[1]) & 0x8080808080808080ull) != 0;
  if (beyond_ascii && !unicode::is_valid_utf8(text)) {
    // Texts come from parsed JSON and are valid; should one not be, the writer replaces the bad
    // bytes rather than throw, so the file that is written can always be read back.
    out.resize(start);
    out += Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

void append_optional(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    append_json_string(out, *text);
  } else {
    out += "null";
  }
}

template <typename Int>
void append_decimal(std::string& out, Int value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

}  // namespace

// The nine stored fields, keys in declared order, no white space.
std::string outbox_to_json_text(const std::vector<Murl>& items) {
  std::size_t estimate = 2;
  for (const Murl& murl : items)
    estimate += 160 + murl.text.size() + murl.id.size();
  std::string out;
  out.reserve(estimate);
  out += '[';
  bool first = true;
  for (const Murl& murl : items) {
    if (!std::exchange(first, false)) out += ',';
    out += "{\"id\":";
    append_json_string(out, murl.id);
    out += ",\"kind\":";
    append_json_string(out, murl.kind);
    out += ",\"text\":";
    append_json_string(out, murl.text);
    out += ",\"file\":";
    append_optional(out, murl.file);
    out += ",\"mime\":";
    append_optional(out, murl.mime);
    out += ",\"created_ms\":";
    append_decimal(out, murl.created_ms);
    out += ",\"refusals\":";
    append_decimal(out, murl.refusals);
    out += ",\"tries\":";
    append_decimal(out, murl.tries);
    out += ",\"held\":";
    out += murl.held ? "true" : "false";
    out += '}';
  }
  out += ']';
  return out;
}

// One murl, from its object form or its array form (at least the six fields through
// created_ms).
static Status read_value(const json::Value& value, Murl& murl) {
  murl = Murl{};
  return json::read_record(value, "struct Murl",
                           {
                               {"id", murl.id, json::required},
                               {"kind", murl.kind},
                               {"text", murl.text, json::required},
                               {"file", murl.file},
                               {"mime", murl.mime},
                               {"created_ms", murl.created_ms, json::required},
                               {"refusals", murl.refusals},
                               {"tries", murl.tries},
                               {"held", murl.held},
                           });
}

Result<std::vector<Murl>> read_outbox_text(std::string_view text) {
  auto document = json::read_text(text);
  if (!document) return std::unexpected(std::move(document.error()));
  std::vector<Murl> items;
  if (auto status = json::read_value(json::Value(*document), items); !status) {
    return std::unexpected(std::move(status.error()));
  }
  return items;
}

Outbox load_outbox(App& app) {
  Outbox outbox;
  auto folder = app_data_folder(app);
  if (!folder) return outbox;
  outbox.file = *folder / "outbox.json";
  auto text = app.shell.read_file(*outbox.file);
  std::string why;
  if (text) {
    auto items = read_outbox_text(*text);
    if (items) {
      outbox.items = std::move(*items);
      return outbox;
    }
    // Not the parser's words: they may quote what a murl says.
    why = "this version cannot read what it holds";
  } else {
    why = std::move(text.error().message);
  }
  // A file that is there but cannot be read (damaged on disk, or written by a later release)
  // goes aside under a name of its own before the next save could write over it, and the
  // outbox starts empty. Nothing else in outbox-files is removed but what a queued murl names,
  // so the recordings the kept file names stay with it. Without a file, the queue is simply
  // empty.
  const std::string mark = ".unreadable-" + std::to_string(now_ms(app));
  auto kept = app.shell.move_file_aside(*outbox.file, mark);
  if (!kept) {
    // Where it cannot go (a read-only folder, a full disk), it is not written over either.
    outbox.unreadable_in_place = true;
    app.shell.write_stderr_line("[murlo] the outbox could not be read (" + why +
                                ") nor kept under another name (" + kept.error().message +
                                "); nothing is saved over " + outbox.file->string() +
                                " until the program starts again with it readable or gone");
  } else if (*kept) {
    app.shell.write_stderr_line("[murlo] the outbox could not be read (" + why +
                                "); it is kept as " + (*kept)->string() +
                                ", and the outbox starts empty");
  }
  return outbox;
}

std::string default_murl_kind() {
  return "text";
}

std::uint64_t now_ms(App& app) {
  const std::int64_t ns = app.shell.wall_clock_ns();
  if (ns < 0) return 0;
  return static_cast<std::uint64_t>(ns) / 1'000'000u;
}

bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == ".") return false;
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  if (name.find("..") != std::string_view::npos) return false;
  // Whatever the platform's path rules add (a root name such as a drive prefix), the name must
  // still be one relative element that joins to an entry inside the folder.
  const std::filesystem::path path(name);
  if (path.has_root_path() || path.has_parent_path()) return false;
  return path.filename() == path;
}

std::optional<std::filesystem::path> outbox_files_dir(const Outbox& outbox) {
  if (!outbox.file || !outbox.file->has_parent_path()) return std::nullopt;
  return outbox.file->parent_path() / "outbox-files";
}

Status save_outbox(App& app, const Outbox& outbox) {
  if (!outbox.file) return fail("there is no data folder");
  if (outbox.unreadable_in_place) {
    return fail(outbox.file->string() +
                " could not be read nor kept under another name, and is not written over");
  }
  if (outbox.file->has_parent_path()) {
    if (auto made = app.shell.create_folders(outbox.file->parent_path()); !made) return made;
  }
  // Written whole (a temporary file on stable storage, then renamed over outbox.json), so a
  // crash or power loss leaves the old file or the new one, never a half-written one.
  return app.shell.store_file(*outbox.file, outbox_to_json_text(outbox.items));
}

void save_outbox_or_tell(App& app, const Outbox& outbox) {
  if (auto saved = save_outbox(app, outbox); !saved) {
    app.shell.write_stderr_line(
        "[murlo] the outbox was not saved, it is tried again at the next change: " +
        saved.error().message);
  }
}

Pushed push_murl(App& app, Outbox& outbox, std::string kind, std::string text,
                 std::optional<std::string> file, std::optional<std::string> mime) {
  if (outbox.items.size() >= OUTBOX_LIMIT) return std::nullopt;
  outbox.seq += 1;
  Murl murl;
  murl.created_ms = now_ms(app);
  murl.id = "d";
  append_decimal(murl.id, murl.created_ms);
  murl.id += '-';
  append_decimal(murl.id, outbox.seq);
  murl.kind = std::move(kind);
  murl.text = std::move(text);
  murl.file = std::move(file);
  murl.mime = std::move(mime);
  std::string id = murl.id;
  outbox.items.push_back(std::move(murl));
  // A murl is confirmed only once it is on disk: one that could not be saved is taken back, and
  // the capture says so. A save whose rename was done is saved (only its folder flush may have
  // failed, which the shell tells): outbox.json holds the murl then, and taking it back would
  // deliver it at the next start all the same, with its attachment gone.
  if (auto saved = save_outbox(app, outbox); !saved) {
    outbox.items.pop_back();
    outbox.seq -= 1;
    return std::unexpected(std::move(saved.error()));
  }
  return id;
}

Pushed push_murl_with_file(App& app, Outbox& outbox, std::string kind,
                           std::span<const std::uint8_t> bytes, std::string mime) {
  if (outbox.items.size() >= OUTBOX_LIMIT) return std::nullopt;
  if (bytes.empty()) return fail("the attachment is empty");
  const auto folder = outbox_files_dir(outbox);
  if (!folder) return fail("there is no data folder");
  if (auto made = app.shell.create_folders(*folder); !made) {
    return std::unexpected(std::move(made.error()));
  }
  std::string name;
  append_decimal(name, now_ms(app));
  name += '-';
  append_decimal(name, outbox.seq + 1);
  name += ".bin";
  const std::filesystem::path path = *folder / name;
  // Durable before the murl that names it is queued: a saved outbox never names an attachment
  // that a crash could have lost.
  const std::string_view content(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto stored = app.shell.store_file_durably(path, content); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  // Its name in outbox-files must be as durable as its bytes. A folder that cannot be flushed
  // (some file systems refuse) leaves the capture as safe as the system allows; it is kept.
  (void)app.shell.flush_folder(*folder);
  auto id =
      push_murl(app, outbox, std::move(kind), std::string(), std::move(name), std::move(mime));
  if (!id || !*id) (void)app.shell.remove_file(path);
  return id;
}

Murl remove_murl_at(App& app, Outbox& outbox, std::size_t position) {
  Murl murl = std::move(outbox.items.at(position));
  outbox.items.erase(outbox.items.begin() + static_cast<std::ptrdiff_t>(position));
  // Saved before the attachment goes, so outbox.json never names a deleted file; a crash in
  // between leaves only an unnamed file behind. Should the save fail, the file goes all the
  // same: the murl has left the queue (taken, or given up), and a murl that outbox.json still
  // names without its file is dropped when it comes up again.
  save_outbox_or_tell(app, outbox);
  if (murl.file && is_plain_file_name(*murl.file)) {
    if (const auto folder = outbox_files_dir(outbox))
      (void)app.shell.remove_file(*folder / *murl.file);
  }
  return murl;
}

void remove_murl_by_id(App& app, Outbox& outbox, std::string_view id) {
  for (std::size_t i = 0; i < outbox.items.size(); ++i) {
    if (outbox.items[i].id == id) {
      (void)remove_murl_at(app, outbox, i);
      return;
    }
  }
}

}  // namespace murlo
