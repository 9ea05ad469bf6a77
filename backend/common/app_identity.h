#pragma once

#include <string_view>

// Product identity shared by the backend and the desktop program. Both compute
// the same per-user data folder from `kAppIdentifier`, so it must never change.
namespace vellumor {

inline constexpr std::string_view kAppIdentifier = "app.vellumor.desktop";

// The origin of the UI page inside the desktop window (its custom URI scheme).
inline constexpr std::string_view kDesktopOrigin = "vellumor://app";

}  // namespace vellumor
