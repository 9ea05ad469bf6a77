#include "application/novels/novel_write_lock.h"

#include <array>
#include <functional>

namespace vellumor::application {

std::unique_lock<std::mutex> lock_novel_writes(std::string_view novel_id) {
  static std::array<std::mutex, 64> stripes;
  const std::size_t index = std::hash<std::string_view>{}(novel_id) % stripes.size();
  return std::unique_lock<std::mutex>(stripes[index]);
}

}  // namespace vellumor::application
