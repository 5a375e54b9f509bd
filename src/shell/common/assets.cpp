/*
 * Turns a request path into a served page: serve_asset builds candidate keys, find_asset
 * binary-searches the table for each, and load_asset decodes the matching entry's Brotli stream
 * into a string. The table must be sorted by key for the lookup to find anything. The media type
 * comes from the matched key's suffix alone.
 */
#include "shell/common/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

namespace murlo {
namespace {

// Lets the unique_ptr free the decoder on every return path of decompress.
struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

// Decodes in 64 KiB chunks appended to `out`. Answers nothing if the decoder cannot be created,
// the stream is damaged or truncated, or bytes follow its end. An empty entry ends in
// NEEDS_MORE_INPUT and so gives nothing.
std::optional<std::string> decompress(std::string_view packed) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;
  std::string out;
  std::array<std::uint8_t, 64 * 1024> chunk{};
  auto next_in = reinterpret_cast<const std::uint8_t*>(packed.data());
  std::size_t available_in = packed.size();
  for (;;) {
    std::uint8_t* next_out = chunk.data();
    std::size_t available_out = chunk.size();
    BrotliDecoderResult result = BrotliDecoderDecompressStream(
        decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // Output produced so far is kept on every result; it is simply dropped when an error follows.
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the end of the stream mean the entry is not one Brotli stream.
        if (available_in != 0) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        // The chunk is full: the loop reuses the same buffer for the next part.
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // truncated
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
    // Reached only for a result value the switch does not name.
    return std::nullopt;
  }
}

// Matching is case-sensitive, so "/a.HTML" or "/a.htm" is served as application/octet-stream.
std::string_view media_type(std::string_view key) {
  auto ends_with = [&](std::string_view suffix) { return key.ends_with(suffix); };
  if (ends_with(".html")) return "text/html";
  if (ends_with(".js")) return "text/javascript";
  if (ends_with(".css")) return "text/css";
  if (ends_with(".png")) return "image/png";
  return "application/octet-stream";
}

// lower_bound compares keys as string_views, so it relies on the table's key order. The equality
// test then keeps a mere prefix neighbour from counting as a match.
const EmbeddedAsset* find_asset(const AssetTable& table, std::string_view key) {
  const EmbeddedAsset* begin = table.entries;
  const EmbeddedAsset* end = table.entries + table.size;
  const EmbeddedAsset* found = std::lower_bound(
      begin, end, key,
      [](const EmbeddedAsset& entry, std::string_view k) { return entry.key < k; });
  if (found == end || found->key != key) return nullptr;
  return found;
}

}  // namespace

std::optional<std::string> load_asset(const AssetTable& table, std::string_view key) {
  // A table without entries serves nothing.
  if (table.entries == nullptr) return std::nullopt;
  const EmbeddedAsset* asset = find_asset(table, key);
  if (asset == nullptr) return std::nullopt;
  return decompress(asset->brotli);
}

std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path) {
  std::string_view path = request_path;
  // Only one trailing slash is removed: "docs//" becomes "docs/".
  if (path.ends_with('/')) path.remove_suffix(1);
  if (path.starts_with('/')) path.remove_prefix(1);
  // Example: "/docs/" becomes "docs", giving the candidates "/docs", "/docs.html",
  // "/docs/index.html" and "/index.html".
  std::string name = path.empty() ? std::string("index.html") : std::string(path);

  const std::array<std::string, 4> candidates = {
      "/" + name,
      "/" + name + ".html",
      "/" + name + "/index.html",
      "/index.html",
  };
  for (const std::string& key : candidates) {
    // Existence is checked by lookup alone, before any decoding.
    if (table.entries == nullptr || find_asset(table, key) == nullptr) continue;
    // The first candidate that exists is the answer; a damaged entry is not skipped over for
    // another page.
    auto bytes = load_asset(table, key);
    if (!bytes) return std::nullopt;
    // The type follows the matched key: a request for "/docs" served from "/docs/index.html" is
    // text/html.
    return ServedAsset{std::move(*bytes), std::string(media_type(key))};
  }
  return std::nullopt;
}

}  // namespace murlo
