/*
 * Tests the embedded asset layer. load_asset looks up one exact key in a sorted table of
 * Brotli-compressed entries and decompresses it. serve_asset maps a request path to an entry and a
 * media type, falling back to the boot page. The local Table class builds such tables in memory
 * from plain files, and the last test checks the build's own table against the files of the ui
 * folder.
 */
#include "shell/common/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "config/build_values.h"
#include "config/embedded_assets.h"

#include "test_files.h"

namespace murlo {
namespace {

// Uses quality 5 and window 22, into a buffer of BrotliEncoderMaxCompressedSize plus slack. On
// return `size` holds the bytes written, so the string is cut to it.
std::string compress(const std::string& data) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size()) + 64;
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, data.size(),
                                    reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// A table like the generated one: keys sorted, each entry one Brotli stream.
class Table {
 public:
  // Copying is refused because entries_ points into this object's keys_ and packed_, so a copy's
  // entries would point into the source. pages() can still return by value because its return is a
  // prvalue.
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;
  // Sorting comes first because lookups rely on sorted keys. Entries are filled only after both
  // vectors are complete, since growing a vector can move the strings the entries point at.
  explicit Table(std::vector<std::pair<std::string, std::string>> files) {
    std::ranges::sort(files);
    for (auto& [key, data] : files) {
      keys_.push_back(key);
      packed_.push_back(compress(data));
    }
    for (std::size_t i = 0; i < keys_.size(); ++i)
      entries_.push_back({keys_[i], packed_[i]});
  }
  // A view of the entries, valid only while this Table lives and until the next refresh().
  AssetTable table() const { return {entries_.data(), entries_.size()}; }
  // Changing an entry's bytes: refresh() afterwards.
  std::string& packed(std::size_t i) { return packed_[i]; }
  // Rebuilds every entry from the current keys_ and packed_, whose buffers may have moved after a
  // change.
  void refresh() {
    entries_.clear();
    for (std::size_t i = 0; i < keys_.size(); ++i)
      entries_.push_back({keys_[i], packed_[i]});
  }

 private:
  std::vector<std::string> keys_;
  std::vector<std::string> packed_;
  // Entry i pairs keys_[i] with packed_[i].
  std::vector<EmbeddedAsset> entries_;
};

const std::string kIndex = "<!doctype html><title>Murlo</title>boot";
const std::string kBar = "<!doctype html><title>Murlo</title>bar";

// Eight files keyed as lookups expect, with a leading slash and exact case.
Table pages() {
  return Table({{"/index.html", kIndex},
                {"/boot.js", "boot()"},
                {"/bar.html", kBar},
                {"/bar.css", "body{}"},
                {"/bar.js", "bar()"},
                {"/bird.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10)},
                {"/help/index.html", "help"},
                {"/data.bin", std::string(100000, 'x')}});
}

// The cases trace serve_asset. Empty or "/" gives the index, and a missing leading slash is added.
// A bare name or a trailing slash tries name.html, then name/index.html (as "/help" shows). The
// type follows the extension, with application/octet-stream for an unknown one.
TEST(Assets, ServingContract) {
  Table t = pages();
  struct Case {
    const char* path;
    std::string bytes;
    const char* type;
  } cases[] = {
      {"/", kIndex, "text/html"},
      {"", kIndex, "text/html"},
      {"/index.html", kIndex, "text/html"},
      {"/bar", kBar, "text/html"},
      {"/bar/", kBar, "text/html"},
      {"bar.html", kBar, "text/html"},
      {"/bar.html", kBar, "text/html"},
      {"/bar.js", "bar()", "text/javascript"},
      {"/bar.css", "body{}", "text/css"},
      {"/bird.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10), "image/png"},
      {"/help", "help", "text/html"},
      {"/help/", "help", "text/html"},
      {"/data.bin", std::string(100000, 'x'), "application/octet-stream"},
      // Names that match nothing get the boot page, not a not-found answer.
      {"/bar-logic.jss", kIndex, "text/html"},
      {"/BAR.html", kIndex, "text/html"},
      {"//", kIndex, "text/html"},
      {"/nothing/here", kIndex, "text/html"},
  };
  for (const Case& c : cases) {
    auto served = serve_asset(t.table(), c.path);
    ASSERT_TRUE(served.has_value()) << c.path;
    EXPECT_EQ(served->bytes, c.bytes) << c.path;
    EXPECT_EQ(served->mime_type, c.type) << c.path;
  }
}

// load_asset takes exact keys only: no slash is added, no .html is tried and case matters. Without
// an index page, an unknown name has no fallback, while a known one is still found.
TEST(Assets, ExactLookup) {
  Table t = pages();
  EXPECT_EQ(load_asset(t.table(), "/bar.js"), "bar()");
  EXPECT_FALSE(load_asset(t.table(), "bar.js").has_value());
  EXPECT_FALSE(load_asset(t.table(), "/bar").has_value());
  EXPECT_FALSE(load_asset(t.table(), "/BAR.JS").has_value());
  EXPECT_FALSE(load_asset(AssetTable{}, "/index.html").has_value());
  EXPECT_FALSE(serve_asset(AssetTable{}, "/").has_value());
  Table without_index({{"/bar.html", kBar}});
  EXPECT_FALSE(serve_asset(without_index.table(), "/missing").has_value());
  EXPECT_TRUE(serve_asset(without_index.table(), "/bar").has_value());
}

// Each change damages entry 0 of the sorted table, which is /bar.html because it sorts before
// /index.html.
TEST(Assets, DamagedEntriesAreNotServed) {
  // Captureless lambdas convert to plain function pointers, so one array holds all three.
  void (*changes[])(std::string&) = {
      [](std::string& p) { p.resize(p.size() / 2); },  // truncated
      [](std::string& p) { p += "extra"; },            // bytes after the stream
      [](std::string& p) { p = "not brotli at all"; },
  };
  for (auto change : changes) {
    Table t({{"/bar.html", kBar}, {"/index.html", kIndex}});
    change(t.packed(0));
    // The change may have moved the string's buffer, so the entries are rebuilt before use.
    t.refresh();
    EXPECT_FALSE(load_asset(t.table(), "/bar.html").has_value());
    // The damaged page is the answer for "/bar"; it is not swapped for another page.
    EXPECT_FALSE(serve_asset(t.table(), "/bar").has_value());
    // The undamaged index still decodes, so a refusal concerns one entry only.
    EXPECT_EQ(serve_asset(t.table(), "/")->bytes, kIndex);
  }
}

using testing::read_file_bytes;

// ui/boot.js names the default origin; the build writes its own origin in its place.
std::string expected_asset(const std::filesystem::path& ui, const std::string& key) {
  std::string text = read_file_bytes(ui / key.substr(1));
  // Reads ui/<key without its slash>. Only /boot.js differs from the file on disk.
  if (key != "/boot.js") return text;
  const std::string written = "'https://app.murlo.example/'";
  const std::size_t at = text.find(written);
  EXPECT_NE(at, std::string::npos) << "boot.js no longer names the default origin";
  // The second search starts one byte past the first hit, so a second occurrence anywhere later
  // fails the test.
  EXPECT_EQ(text.find(written, at + 1), std::string::npos) << "boot.js names it twice";
  if (at != std::string::npos) {
    text.replace(at, written.size(), "'" + std::string(build::kWebOrigin) + "/'");
  }
  return text;
}

TEST(Assets, BuiltInTableHoldsTheEightPagesOfTheUiFolder) {
  const std::filesystem::path ui = MURLO_UI_DIR;
  AssetTable table = embedded_assets();
  std::set<std::string> keys;
  // Each key must sort strictly after the one before, which also rules out duplicates. It must
  // also decompress to exactly the ui file it names.
  for (std::size_t i = 0; i < table.size; ++i) {
    std::string key(table.entries[i].key);
    keys.insert(key);
    if (i > 0) {
      EXPECT_LT(table.entries[i - 1].key, table.entries[i].key);  // sorted, unique
    }
    auto bytes = load_asset(table, key);
    ASSERT_TRUE(bytes.has_value()) << key;
    EXPECT_EQ(*bytes, expected_asset(ui, key)) << key;
  }
  const std::set<std::string> eight = {"/index.html",   "/boot.js", "/bar.html",   "/bar.css",
                                       "/bar-logic.js", "/bar.js",  "/toast.html", "/bird.png"};
  EXPECT_EQ(keys, eight) << "the table holds exactly the eight pages";
  // "/" and the bare "/bar" resolve to the real index and bar pages.
  auto served = serve_asset(table, "/");
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->bytes, read_file_bytes(ui / "index.html"));
  EXPECT_EQ(served->mime_type, "text/html");
  served = serve_asset(table, "/bar");
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->bytes, read_file_bytes(ui / "bar.html"));
}

}  // namespace
}  // namespace murlo
