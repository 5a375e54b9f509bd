#pragma once
// The confirmation toast that grows out of the bar.
#include <cstdint>

#include "app/app.h"

namespace murlo {

inline constexpr std::int64_t TOAST_HOLD_MS = 1500;
inline constexpr std::int64_t TOAST_FADE_MS = 200;

enum class ToastPlacement { UnderCursor, AtBar };

void show_toast(App& app, ToastPlacement placement);

}  // namespace murlo
