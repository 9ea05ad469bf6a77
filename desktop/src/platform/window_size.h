#pragma once

#include <algorithm>

// The window's first size: the designed size, shrunk to the monitor's work
// area so that no edge starts off-screen, but never below the minimum.
namespace vellumor::desktop::platform {

struct WindowSize {
  int width;
  int height;
};

inline constexpr WindowSize kDesignedWindowSize{1400, 900};
inline constexpr WindowSize kMinimumWindowSize{1024, 700};

// A work area of 0 × 0 (unknown) leaves the designed size.
constexpr WindowSize initial_window_size(int work_width, int work_height) {
  const int width =
      work_width > 0 ? std::min(kDesignedWindowSize.width, work_width) : kDesignedWindowSize.width;
  const int height = work_height > 0 ? std::min(kDesignedWindowSize.height, work_height)
                                     : kDesignedWindowSize.height;
  return {std::max(width, kMinimumWindowSize.width), std::max(height, kMinimumWindowSize.height)};
}

}  // namespace vellumor::desktop::platform
