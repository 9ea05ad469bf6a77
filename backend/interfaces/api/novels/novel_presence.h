#pragma once

#include <string>

namespace vellumor::interfaces {

// Shown when a route names a book that does not exist.
inline constexpr char kNovelMissing[] = "小说不存在: ";

// Answers 404 "小说不存在: {novel_id}" unless the novel exists: for routes
// whose stores would otherwise refuse the write with a storage error.
void require_novel_exists(const std::string& novel_id);

}  // namespace vellumor::interfaces
