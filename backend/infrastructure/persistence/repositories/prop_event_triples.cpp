/*
 * Looks up and inserts the triples that prop events leave, all marked with the source type
 * prop_event. The insert does not call the lookup, so avoiding repeats is up to the caller.
 */
#include "infrastructure/persistence/repositories/prop_event_triples.h"

#include "infrastructure/persistence/database/database_connection.h"

namespace vellumor::persistence {

bool PropEventTriples::exists(const std::string& novel_id, int chapter_number,
                              const PropEventTriple& triple) {
  // The query applies the same rule to stored rows: an object with entity id p1 is compared by p1,
  // one without an id by its text.
  const std::string object_key = triple.object_entity_id.value_or(triple.object);
  return db_
      .fetch_one(
          "SELECT 1 AS found FROM triples WHERE novel_id = ? AND predicate = ? AND chapter_number "
          "= ? "
          "AND source_type = 'prop_event' AND COALESCE(subject_entity_id, subject) = ? "
          "AND COALESCE(object_entity_id, object) = ? LIMIT 1",
          nlohmann::json::array(
              {novel_id, triple.predicate, chapter_number, triple.subject, object_key}))
      .has_value();
}

void PropEventTriples::add(const std::string& id, const std::string& novel_id, int chapter_number,
                           const PropEventTriple& triple, const std::string& created_at) {
  // The subject fills both subject and subject_entity_id, which is what the lookup compares. OR
  // IGNORE skips a row that breaks a uniqueness constraint without raising an error.
  db_.execute(
      "INSERT OR IGNORE INTO triples (id, novel_id, subject, predicate, object, chapter_number, "
      "entity_type, "
      "description, source_type, subject_entity_id, object_entity_id, confidence, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'prop_event', ?, ?, 0.85, ?)",
      nlohmann::json::array(
          {id, novel_id, triple.subject, triple.predicate, triple.object, chapter_number,
           triple.subject_kind, triple.description, triple.subject,
           triple.object_entity_id ? nlohmann::json(*triple.object_entity_id) : nlohmann::json(),
           created_at}));
}

}  // namespace vellumor::persistence
