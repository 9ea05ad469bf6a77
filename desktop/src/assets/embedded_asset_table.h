#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace vellumor::desktop::assets {

// One file of the built UI: its URL path with a leading "/" and its bytes as
// one Brotli stream.
struct EmbeddedAsset {
  std::string_view key;
  const unsigned char* data = nullptr;
  std::size_t size = 0;
};

// The table compiled into the program, sorted by key. Generated at build time
// from frontend/dist (or a placeholder page); only the program links it.
std::span<const EmbeddedAsset> embedded_assets();

}  // namespace vellumor::desktop::assets
