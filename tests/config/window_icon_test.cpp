#include "config/window_icon.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace murlo {
namespace {

using Bytes = std::vector<std::uint8_t>;

void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// One image of an icon file, described top down as the test wants it to read.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint16_t bits = 32;
  Bytes top_down;          // 4 bytes (B, G, R, A) per pixel for 32 bits, 3 for 24, 1 index for 8
  Bytes palette;           // B, G, R, 0 per colour (8 bits)
  std::vector<bool> mask;  // true: the mask bit is set (transparent); top down
  bool png = false;        // stored as a PNG stream instead of a DIB
  std::uint8_t directory_width = 0;  // 0: from width (256 is written as 0)
};

Image blank(std::uint32_t width, std::uint32_t height, std::uint16_t bits = 32) {
  Image image;
  image.width = width;
  image.height = height;
  image.bits = bits;
  return image;
}

Bytes dib(const Image& image) {
  Bytes out;
  put32(out, 40);
  put32(out, image.width);
  put32(out, image.height * 2);
  put16(out, 1);
  put16(out, image.bits);
  put32(out, 0);  // BI_RGB
  put32(out, 0);
  put32(out, 0);
  put32(out, 0);
  put32(out, static_cast<std::uint32_t>(image.palette.size() / 4));
  put32(out, 0);
  out.insert(out.end(), image.palette.begin(), image.palette.end());
  std::size_t pixel_bytes = image.bits / 8;
  std::size_t stride = ((image.width * image.bits + 31) / 32) * 4;
  for (std::uint32_t row = image.height; row-- > 0;) {  // bottom-up
    Bytes line(stride, 0);
    if (image.bits == 1) {
      // a monochrome image: bits as given by the mask pattern
    } else {
      for (std::size_t i = 0; i < image.width * pixel_bytes; ++i) {
        line[i] = image.top_down[row * image.width * pixel_bytes + i];
      }
    }
    out.insert(out.end(), line.begin(), line.end());
  }
  std::size_t mask_stride = ((image.width + 31) / 32) * 4;
  for (std::uint32_t row = image.height; row-- > 0;) {
    Bytes line(mask_stride, 0);
    for (std::uint32_t x = 0; x < image.width; ++x) {
      if (!image.mask.empty() && image.mask[row * image.width + x]) {
        line[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
      }
    }
    out.insert(out.end(), line.begin(), line.end());
  }
  return out;
}

Bytes ico(const std::vector<Image>& images) {
  Bytes out;
  put16(out, 0);
  put16(out, 1);
  put16(out, static_cast<std::uint16_t>(images.size()));
  std::vector<Bytes> blobs;
  for (const Image& image : images) {
    if (image.png) {
      blobs.push_back({0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13});
    } else {
      blobs.push_back(dib(image));
    }
  }
  std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    std::uint8_t w = images[i].directory_width
                         ? images[i].directory_width
                         : static_cast<std::uint8_t>(images[i].width >= 256 ? 0 : images[i].width);
    std::uint8_t h = static_cast<std::uint8_t>(images[i].height >= 256 ? 0 : images[i].height);
    out.push_back(w);
    out.push_back(h);
    out.push_back(0);
    out.push_back(0);
    put16(out, 1);
    put16(out, images[i].bits);
    put32(out, static_cast<std::uint32_t>(blobs[i].size()));
    put32(out, offset);
    offset += static_cast<std::uint32_t>(blobs[i].size());
  }
  for (const Bytes& blob : blobs)
    out.insert(out.end(), blob.begin(), blob.end());
  return out;
}

// A square 32-bit image of one colour (B, G, R, A).
Image solid(std::uint32_t size, std::uint8_t b, std::uint8_t g, std::uint8_t r, std::uint8_t a) {
  Image image = blank(size, size);
  for (std::uint32_t i = 0; i < size * size; ++i)
    image.top_down.insert(image.top_down.end(), {b, g, r, a});
  return image;
}

Result<RgbaImage> decode(const Bytes& file, int metric) {
  return decode_window_icon(file, metric);
}

TEST(WindowIcon, SizeChoice) {
  // Each size has its own blue value so the chosen image can be told.
  Bytes file = ico({solid(16, 16, 0, 0, 255), solid(32, 32, 0, 0, 255), solid(48, 48, 0, 0, 255),
                    solid(256, 255, 0, 0, 255)});
  struct Case {
    int metric;
    std::uint32_t size;
  } cases[] = {{0, 32},
               {-4, 32},
               {1, 16},
               {16, 16},
               {32, 32},
               {48, 48},
               {20, 16},
               // equally far from 32 and 48: the first in the group
               {40, 32},
               {44, 48},
               {256, 256},
               {1000, 256}};
  for (const Case& c : cases) {
    auto icon = decode(file, c.metric);
    ASSERT_TRUE(icon.has_value()) << c.metric << ": " << icon.error().message;
    EXPECT_EQ(icon->width, c.size) << c.metric;
    EXPECT_EQ(icon->height, c.size) << c.metric;
    EXPECT_EQ(icon->rgba.size(), std::size_t{c.size} * c.size * 4);
    // each image was given its size as blue, which reads as the third byte of RGBA
    EXPECT_EQ(icon->rgba[2], c.size == 256 ? 255 : c.size) << c.metric;
  }
}

TEST(WindowIcon, OwnAlphaIsKeptEverywhere) {
  // Rows are read top down, blue and red swap places, and alpha 0 stays 0 even where the mask
  // says opaque, because another pixel has alpha.
  Image image = blank(3, 2);
  image.top_down = {
      1,  2,  3,  0, 4,  5,  6,  128, 7,  8,  9,  255,  // top row
      10, 11, 12, 0, 13, 14, 15, 1,   16, 17, 18, 0,    // bottom row
  };
  image.mask = {false, true, false, true, false, true};
  auto icon = decode(ico({image}), 0);
  ASSERT_TRUE(icon.has_value()) << icon.error().message;
  EXPECT_EQ(icon->width, 3u);
  EXPECT_EQ(icon->height, 2u);
  EXPECT_EQ(icon->rgba, (Bytes{3,  2,  1,  0, 6,  5,  4,  128, 9,  8,  7,  255,  //
                               12, 11, 10, 0, 15, 14, 13, 1,   18, 17, 16, 0}));
}

TEST(WindowIcon, NoAlphaTakesTheMask) {
  // 33 pixels wide so that a mask row spans two 32-bit words and the last bit sits in the second.
  Image image = blank(33, 2);
  for (std::uint32_t i = 0; i < 66; ++i) {
    image.top_down.insert(image.top_down.end(), {static_cast<std::uint8_t>(i), 0x20, 0x30, 0});
    image.mask.push_back(i % 3 == 0 || i == 32);
  }
  auto icon = decode(ico({image}), 33);
  ASSERT_TRUE(icon.has_value()) << icon.error().message;
  ASSERT_EQ(icon->rgba.size(), 66u * 4);
  for (std::size_t i = 0; i < 66; ++i) {
    bool transparent = i % 3 == 0 || i == 32;
    EXPECT_EQ(icon->rgba[i * 4 + 3], transparent ? 0 : 255) << i;
    EXPECT_EQ(icon->rgba[i * 4], 0x30) << i;
    EXPECT_EQ(icon->rgba[i * 4 + 2], static_cast<std::uint8_t>(i)) << i;
  }
}

TEST(WindowIcon, LowerColourDepthsAreConverted) {
  Image true_colour = blank(2, 2, 24);
  true_colour.top_down = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  true_colour.mask = {false, true, true, false};
  auto icon = decode(ico({true_colour}), 2);
  ASSERT_TRUE(icon.has_value()) << icon.error().message;
  EXPECT_EQ(icon->rgba, (Bytes{3, 2, 1, 255, 6, 5, 4, 0, 9, 8, 7, 0, 12, 11, 10, 255}));

  Image indexed = blank(2, 1, 8);
  indexed.palette = {10, 20, 30, 0, 40, 50, 60, 0};
  indexed.top_down = {1, 0};
  indexed.mask = {false, true};
  icon = decode(ico({indexed}), 2);
  ASSERT_TRUE(icon.has_value()) << icon.error().message;
  EXPECT_EQ(icon->rgba, (Bytes{60, 50, 40, 255, 30, 20, 10, 0}));

  indexed.top_down = {2, 0};  // beyond the palette
  EXPECT_FALSE(decode(ico({indexed}), 2).has_value());
}

TEST(WindowIcon, MonochromeIsRefused) {
  Image mono = blank(32, 32, 1);
  mono.mask.assign(32 * 32, false);
  auto icon = decode(ico({mono}), 32);
  ASSERT_FALSE(icon.has_value());
  EXPECT_EQ(icon.error().message, "monochrome icons are not supported");

  // Beside a colour image of the same size the colour one is chosen.
  icon = decode(ico({mono, solid(32, 1, 2, 3, 255)}), 32);
  ASSERT_TRUE(icon.has_value()) << icon.error().message;
  EXPECT_EQ(icon->rgba[0], 3);
}

TEST(WindowIcon, PngImagesArePassedOver) {
  Image png = solid(32, 0, 0, 0, 255);
  png.png = true;
  auto icon = decode(ico({png, solid(48, 9, 9, 9, 255)}), 32);
  ASSERT_TRUE(icon.has_value()) << icon.error().message;
  EXPECT_EQ(icon->width, 48u);
  EXPECT_FALSE(decode(ico({png}), 32).has_value());
}

TEST(WindowIcon, DamagedOrMissingFilesGiveNoIcon) {
  Bytes good = ico({solid(16, 1, 2, 3, 255)});
  std::vector<Bytes> broken = {
      {},
      {0, 0, 1, 0},
      {0, 0, 1, 0, 0, 0},                   // no images
      {0, 0, 2, 0, 1, 0},                   // a cursor file
      Bytes(good.begin(), good.end() - 1),  // mask cut short
      Bytes(good.begin(), good.begin() + 30),
  };
  Bytes bad_offset = good;
  bad_offset[18] = 0xff;  // image offset beyond the file
  bad_offset[19] = 0xff;
  broken.push_back(bad_offset);
  Bytes huge = good;
  huge[6 + 16 + 4] = 0;  // DIB width 0x00ff0000
  huge[6 + 16 + 6] = 0xff;
  broken.push_back(huge);
  for (std::size_t i = 0; i < broken.size(); ++i) {
    EXPECT_FALSE(decode(broken[i], 16).has_value()) << i;
  }
  EXPECT_TRUE(decode(good, 16).has_value());
}

}  // namespace
}  // namespace murlo
