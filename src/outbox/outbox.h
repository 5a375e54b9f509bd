#pragma once
// The durable queue of captured murls, kept in outbox.json with attachments in outbox-files.
// Every operation here expects the caller to hold the AppState's outbox lock.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "shell/shell.h"
#include "support/result.h"

namespace murlo {

inline constexpr std::size_t OUTBOX_LIMIT = 50;

struct Murl {
  std::string id;
  std::string kind = "text";
  std::string text;
  std::optional<std::string> file;
  std::optional<std::string> mime;
  std::uint64_t created_ms = 0;
  std::uint32_t refusals = 0;
  std::uint32_t tries = 0;
  bool held = false;
  // In memory only.
  std::optional<MonotonicInstant> last_sent;
  std::optional<MonotonicInstant> next_retry;
};

struct Outbox {
  std::vector<Murl> items;
  std::optional<std::filesystem::path> file;  // outbox.json; absent without a data folder
  std::uint64_t seq = 0;
  // outbox.json could not be read nor kept under another name: every save fails rather than
  // write over it, until the outbox is read again (the next start) with the file readable or gone.
  bool unreadable_in_place = false;
};

// Builds the outbox from outbox.json in the data folder. A file that cannot be read is moved
// aside (outbox.json.unreadable-<ms>, never over another file) with one line on standard error,
// and the outbox starts empty; so does a missing file, without either. Should the file not move,
// the outbox starts empty and unreadable_in_place, with one line naming the file.
Outbox load_outbox(App& app);
// The content of outbox.json: a compact array, each murl's nine stored keys in declared order.
std::string outbox_to_json_text(const std::vector<Murl>& items);
// Reads the content of outbox.json; any bad murl fails the whole list.
Result<std::vector<Murl>> read_outbox_text(std::string_view text);
// What a push answers: the new murl's id once outbox.json holds it; none when the outbox is
// full; an error naming the cause when it could not be saved, and then nothing is queued.
using Pushed = Result<std::optional<std::string>>;
Pushed push_murl(App& app, Outbox& outbox, std::string kind, std::string text,
                 std::optional<std::string> file, std::optional<std::string> mime);
// Stores the bytes in a new file of outbox-files, then pushes a murl that names it; the file is
// removed again when the murl is not queued.
Pushed push_murl_with_file(App& app, Outbox& outbox, std::string kind,
                           std::span<const std::uint8_t> bytes, std::string mime);
// These change the outbox in memory whether or not the save that follows succeeds: a failed
// save costs one line on standard error, and the next save writes the change (a murl the web
// application has taken may then be offered again, but none is lost).
Murl remove_murl_at(App& app, Outbox& outbox, std::size_t position);
void remove_murl_by_id(App& app, Outbox& outbox, std::string_view id);
// Writes the whole outbox to outbox.json in one step; success only once it is on disk. Fails,
// naming the file, while it is unreadable_in_place.
Status save_outbox(App& app, const Outbox& outbox);
// save_outbox for changes that stay in memory when it fails: the failure goes to standard error.
void save_outbox_or_tell(App& app, const Outbox& outbox);
std::optional<std::filesystem::path> outbox_files_dir(const Outbox& outbox);
// True when `name` may be joined to outbox-files: a plain file name that stays inside it.
bool is_plain_file_name(std::string_view name);
std::uint64_t now_ms(App& app);
std::string default_murl_kind();

}  // namespace murlo
