#pragma once

#include <string>

#include "application/manuscript/entity_mentions.h"

namespace vellumor::persistence {
class DatabaseConnection;
}

namespace vellumor::application::manuscript {

// The novel's lexicon for plain-name matching: unified characters (no
// aliases), the bible's locations when it has a bible, unified props with
// their aliases. Throws what the stores throw.
EntityLexicon load_entity_lexicon(persistence::DatabaseConnection& db, const std::string& novel_id);

// Rebuilds the chapter's rows of the mention index from `content` in one
// transaction on the calling thread's connection. Never throws: a failure is
// logged and the chapter keeps its old rows.
void reindex_chapter_entity_mentions(persistence::DatabaseConnection& db,
                                     const std::string& novel_id, int chapter_number,
                                     const std::string& content);

}  // namespace vellumor::application::manuscript
