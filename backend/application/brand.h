#pragma once

#include <string_view>

// Product identity for start-up and packaging surfaces. The backend's logic
// never depends on these texts.
namespace vellumor::brand {

inline constexpr std::string_view PRODUCT_NAME = "Vellumor";
inline constexpr std::string_view CHINESE_NAME = "笺舟";
inline constexpr std::string_view DISPLAY_NAME = "Vellumor · 笺舟";
inline constexpr std::string_view SHORT_LABEL = DISPLAY_NAME;
inline constexpr std::string_view FULL_LABEL = "Vellumor · 笺舟 | 长篇小说创作工作台";

}  // namespace vellumor::brand
