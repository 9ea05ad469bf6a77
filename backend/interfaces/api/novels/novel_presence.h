#pragma once

#include <string>

#include "interfaces/http/http_error.h"

namespace vellumor::interfaces {

// The 404 for a route that names a book that does not exist, worded as
// domain::NovelNotFoundError words it, so every route says it alike.
http::HttpError novel_not_found(const std::string& novel_id);

// Answers novel_not_found unless the novel exists: for routes whose stores
// would otherwise refuse the write with a storage error.
void require_novel_exists(const std::string& novel_id);

}  // namespace vellumor::interfaces
