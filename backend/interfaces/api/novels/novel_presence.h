#pragma once

#include <string>

#include "domain/shared/errors.h"

namespace vellumor::interfaces {

// The refusal of a route that names a book that does not exist, answered 404
// by the error envelope with the text domain::NovelNotFoundError gives it,
// so every route says it alike.
domain::NovelNotFoundError novel_not_found(const std::string& novel_id);

// Throws novel_not_found unless the novel exists: for routes whose stores
// would otherwise refuse the write with a storage error.
void require_novel_exists(const std::string& novel_id);

}  // namespace vellumor::interfaces
