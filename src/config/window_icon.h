#pragma once
// The default window icon: decoded from the program's own icon file (icons/icon.ico, built into
// the program) the way the system loads an application icon group.
#include <cstdint>
#include <span>

#include "shell/app_config.h"
#include "support/result.h"

namespace murlo {

// The bytes of icons/icon.ico as built into the program; empty when the build had none.
std::span<const std::uint8_t> embedded_icon_file();

// The icon's image at the system's large-icon size `size_metric` (below 1 counts as 32): the
// group's best match for that size (the exact size if there is one, else the closest; on a tie
// the first, then the colour depth closest to 32 bits), as RGBA rows top down. An image whose
// pixels all have alpha 0 takes its transparency from the icon's mask. PNG-compressed images are
// passed over. Fails for a file that is not an icon group, a monochrome image, or damaged data.
Result<RgbaImage> decode_window_icon(std::span<const std::uint8_t> ico, int size_metric);

}  // namespace murlo
