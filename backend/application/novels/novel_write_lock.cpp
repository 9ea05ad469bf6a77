#include "application/novels/novel_write_lock.h"

#include <array>
#include <functional>

namespace vellumor::application {

// Enough that books rarely share one: a save holds its book's mutex until its
// commit, so two busy books on one mutex take turns at every commit. (With 64,
// a quarter of 20 books shared theirs with another.)
constexpr std::size_t kStripes = 1024;

std::unique_lock<std::mutex> lock_novel_writes(std::string_view novel_id) {
  static std::array<std::mutex, kStripes> stripes;
  const std::size_t index = std::hash<std::string_view>{}(novel_id) % stripes.size();
  return std::unique_lock<std::mutex>(stripes[index]);
}

}  // namespace vellumor::application
