/*
 * Decodes one image of a Windows .ico icon group into RGBA pixels. read_directory parses the
 * header and the 16-byte directory entries, bounds-checks each image and drops PNG-compressed
 * ones. best_match picks the entry for the requested size, and read_bitmaps turns that entry's
 * uncompressed bitmap with its 1-bit mask into top-down BGRA rows. decode_window_icon then takes
 * alpha from the mask when the colour data carries none, and swaps blue and red.
 */
#include "config/window_icon.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>
#include <vector>

namespace murlo {
namespace {

// read_bitmaps compares width and half the stored height against this limit before any buffer is
// sized.
constexpr std::uint32_t kMaxSide =
    1024;  // icon images are at most 256 px; anything far larger is damage

// Little-endian readers. The caller must have checked that the bytes at `at` and after lie inside
// `data`.
std::uint16_t read_u16(std::span<const std::uint8_t> data, std::size_t at) {
  return static_cast<std::uint16_t>(data[at] | (data[at + 1] << 8));
}
std::uint32_t read_u32(std::span<const std::uint8_t> data, std::size_t at) {
  return static_cast<std::uint32_t>(data[at]) | (static_cast<std::uint32_t>(data[at + 1]) << 8) |
         (static_cast<std::uint32_t>(data[at + 2]) << 16) |
         (static_cast<std::uint32_t>(data[at + 3]) << 24);
}
std::int32_t read_i32(std::span<const std::uint8_t> data, std::size_t at) {
  return static_cast<std::int32_t>(read_u32(data, at));
}

// One usable directory entry. `image` views the caller's icon bytes, so those bytes must outlive
// the entry.
struct Entry {
  int width = 0;
  int height = 0;
  int bits = 0;
  std::span<const std::uint8_t> image;
};

bool is_png(std::span<const std::uint8_t> image) {
  static constexpr std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  return image.size() >= sizeof kSignature &&
         std::equal(std::begin(kSignature), std::end(kSignature), image.begin());
}

Result<std::vector<Entry>> read_directory(std::span<const std::uint8_t> ico) {
  // Word 0 must be 0 and word 2 must be 1, the icon type; anything else is not an icon group.
  if (ico.size() < 6 || read_u16(ico, 0) != 0 || read_u16(ico, 2) != 1) {
    return fail("no icon group");
  }
  std::size_t count = read_u16(ico, 4);
  // The directory needs 6 + 16 × count bytes: three images need 54.
  if (count == 0 || ico.size() < 6 + 16 * count) return fail("no icon group");
  std::vector<Entry> entries;
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t at = 6 + 16 * i;
    std::uint32_t size = read_u32(ico, at + 8);
    std::uint32_t offset = read_u32(ico, at + 12);
    // Comparing size with ico.size() - offset instead of adding offset + size avoids 32-bit
    // overflow.
    if (offset > ico.size() || size > ico.size() - offset) return fail("damaged icon group");
    Entry entry;
    entry.width = ico[at] == 0 ? 256 : ico[at];  // 0 stands for 256
    entry.height = ico[at + 1] == 0 ? 256 : ico[at + 1];
    entry.bits = read_u16(ico, at + 6);
    entry.image = ico.subspan(offset, size);
    if (is_png(entry.image)) continue;  // no PNG decoder in the program
    // A directory depth of 0 is replaced by the bitmap header's bit count at byte 14, when that
    // many bytes exist.
    if (entry.bits == 0 && entry.image.size() >= 16) entry.bits = read_u16(entry.image, 14);
    entries.push_back(entry);
  }
  if (entries.empty()) return fail("no usable image in the icon group");
  return entries;
}

// The system's choice of image for a requested size: the smallest difference in width plus
// height (the first such image), then among the images of that size the colour depth nearest
// to the display's 32 bits.
const Entry& best_match(const std::vector<Entry>& entries, int size) {
  // First pass: the smallest dx + dy, where strict < keeps the earliest. For a request of 32 with
  // entries 16×16 and 48×48, both differ by 32, and dx = dy = 16 for each.
  int best_difference = std::numeric_limits<int>::max();
  int best_dx = 0;
  int best_dy = 0;
  for (const Entry& entry : entries) {
    int dx = std::abs(size - entry.width);
    int dy = std::abs(size - entry.height);
    if (dx + dy < best_difference) {
      best_difference = dx + dy;
      best_dx = dx;
      best_dy = dy;
    }
  }
  // Second pass: every entry whose dx and dy equal the winner's qualifies. In the example above,
  // both 16×16 and 48×48 compete on depth, and the earlier one wins a tie. At least one entry
  // always qualifies, so the front fallback is only a starting value.
  const Entry* best = &entries.front();
  int best_depth_difference = std::numeric_limits<int>::max();
  for (const Entry& entry : entries) {
    if (std::abs(size - entry.width) != best_dx || std::abs(size - entry.height) != best_dy) {
      continue;
    }
    int depth_difference = std::abs(32 - entry.bits);
    if (depth_difference < best_depth_difference) {
      best = &entry;
      best_depth_difference = depth_difference;
    }
  }
  return *best;
}

// The colour pixels as blue-green-red-alpha rows top down, and the mask's opacity per pixel.
struct Bitmaps {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> bgra;
  // True where the mask bit is 0, meaning the pixel is drawn.
  std::vector<bool> mask_opaque;
};

Result<Bitmaps> read_bitmaps(std::span<const std::uint8_t> dib) {
  // 40 bytes is the smallest bitmap info header this reader accepts.
  if (dib.size() < 40) return fail("damaged icon image");
  std::uint32_t header_size = read_u32(dib, 0);
  if (header_size < 40 || header_size > dib.size()) return fail("damaged icon image");
  std::int32_t width = read_i32(dib, 4);
  std::int32_t double_height = read_i32(dib, 8);  // colour and mask, one above the other
  std::uint16_t bits = read_u16(dib, 14);
  std::uint32_t compression = read_u32(dib, 16);
  std::uint32_t colours_used = read_u32(dib, 32);
  // One-bit colour is refused before any size check.
  if (bits == 1) return fail("monochrome icons are not supported");
  // A height below 2 refuses both an empty image and a negative, top-down height.
  if (width < 1 || double_height < 2 || static_cast<std::uint32_t>(width) > kMaxSide ||
      static_cast<std::uint32_t>(double_height / 2) > kMaxSide) {
    return fail("damaged icon image");
  }
  if (compression != 0) return fail("unsupported icon image compression");
  if (bits != 4 && bits != 8 && bits != 24 && bits != 32)
    return fail("unsupported icon colour depth");

  Bitmaps out;
  out.width = static_cast<std::uint32_t>(width);
  out.height = static_cast<std::uint32_t>(double_height / 2);
  std::size_t palette_size = 0;
  if (bits <= 8) {
    // colours_used 0 means the full palette: 4 bits gives 16 entries of 4 bytes each. A larger
    // count is damage.
    std::size_t full = std::size_t{1} << bits;
    palette_size = colours_used == 0 ? full : colours_used;
    if (palette_size > full) return fail("damaged icon image");
  }
  std::size_t pixels_at = header_size + 4 * palette_size;
  // Rows are padded to 32 bits: width 10 at 24 bits gives (240 + 31) / 32 × 4 = 32 bytes, 30 of
  // them used.
  std::size_t colour_stride = ((std::size_t{out.width} * bits + 31) / 32) * 4;
  // One bit per pixel, padded the same way: width 10 gives 4 bytes.
  std::size_t mask_stride = ((std::size_t{out.width} + 31) / 32) * 4;
  std::size_t mask_at = pixels_at + colour_stride * out.height;
  // One check covers both colour and mask rows; kMaxSide keeps the products far from overflow.
  if (mask_at + mask_stride * out.height > dib.size()) return fail("damaged icon image");

  out.bgra.resize(std::size_t{out.width} * out.height * 4);
  out.mask_opaque.resize(std::size_t{out.width} * out.height);
  for (std::uint32_t y = 0; y < out.height; ++y) {
    std::uint32_t stored_row = out.height - 1 - y;  // stored bottom-up
    auto row = dib.subspan(pixels_at + colour_stride * stored_row, colour_stride);
    auto mask_row = dib.subspan(mask_at + mask_stride * stored_row, mask_stride);
    for (std::uint32_t x = 0; x < out.width; ++x) {
      std::uint8_t* pixel = &out.bgra[(std::size_t{y} * out.width + x) * 4];
      if (bits == 32) {
        std::copy_n(&row[x * 4], 4, pixel);
      } else if (bits == 24) {
        std::copy_n(&row[x * 3], 3, pixel);
        pixel[3] = 0;
      } else {
        // At 4 bits, the even pixel is the high nibble of its byte.
        std::size_t index = bits == 8 ? row[x] : (row[x / 2] >> (x % 2 == 0 ? 4 : 0)) & 0xf;
        // Any out-of-range index fails the whole image, not just the pixel.
        if (index >= palette_size) return fail("damaged icon image");
        // Palette entries are blue, green, red and one unused byte; only the first three are
        // copied, and alpha stays 0.
        std::copy_n(&dib[header_size + 4 * index], 3, pixel);
        pixel[3] = 0;
      }
      // Mask bits run from the most significant bit; a set bit means transparent.
      bool mask_bit = (mask_row[x / 8] >> (7 - x % 8)) & 1;
      out.mask_opaque[std::size_t{y} * out.width + x] = !mask_bit;
    }
  }
  return out;
}

}  // namespace

Result<RgbaImage> decode_window_icon(std::span<const std::uint8_t> ico, int size_metric) {
  int size = size_metric < 1 ? 32 : size_metric;
  auto entries = read_directory(ico);
  if (!entries) return std::unexpected(entries.error());
  // The entry list is never empty here, because read_directory fails when no usable image remains.
  auto bitmaps = read_bitmaps(best_match(*entries, size).image);
  if (!bitmaps) return std::unexpected(bitmaps.error());

  RgbaImage image;
  image.width = bitmaps->width;
  image.height = bitmaps->height;
  image.rgba = std::move(bitmaps->bgra);
  // The 24-bit and paletted paths always leave alpha at 0, so those images always take their
  // transparency from the mask.
  bool no_alpha = true;
  for (std::size_t i = 3; i < image.rgba.size(); i += 4) {
    if (image.rgba[i] != 0) {
      no_alpha = false;
      break;
    }
  }
  for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
    if (no_alpha) image.rgba[i + 3] = bitmaps->mask_opaque[i / 4] ? 255 : 0;
    // Swapping bytes 0 and 2 turns BGRA into RGBA.
    std::swap(image.rgba[i], image.rgba[i + 2]);
  }
  return image;
}

}  // namespace murlo
