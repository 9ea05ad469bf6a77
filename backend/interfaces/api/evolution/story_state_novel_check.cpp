/*
 * Guards story-state writes by asking the database whether the book's row exists and throwing the
 * shared not-found error if not; it returns silently when the book is there.
 */
#include "interfaces/api/evolution/story_state_novel_check.h"

#include <nlohmann/json.hpp>

#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/book_rows.h"
#include "interfaces/api/novels/novel_presence.h"
#include "interfaces/http/http_error.h"

namespace vellumor::interfaces {

void require_story_state_novel(const std::string& novel_id) {
  if (!persistence::book_exists(persistence::get_database(), novel_id))
    throw novel_not_found(novel_id);
}

}  // namespace vellumor::interfaces
