#pragma once
// The asset table built into the program from ui/ (generated at build time, library
// murlo_assets).
#include "shell/app_config.h"

namespace murlo {

AssetTable embedded_assets();

}  // namespace murlo
