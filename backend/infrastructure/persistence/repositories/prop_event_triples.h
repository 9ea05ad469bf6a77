#pragma once

#include <optional>
#include <string>

namespace vellumor::persistence {

class DatabaseConnection;

// One knowledge triple a prop event leaves (source type "prop_event").
struct PropEventTriple {
  std::string subject;
  std::string predicate;
  std::string object;
  std::string subject_kind;                     // entity_type: "character" or "prop"
  std::optional<std::string> object_entity_id;  // the prop or holder the object names
  std::string description;
};

// The triples of `triples` that prop events write. A triple is keyed by
// book, predicate, chapter and the subject and object (their entity ids
// where they have one). Writes take the handle's routed path (queued off
// the writer thread). Every call throws the database's errors.
//
// Thread safety: any thread (the handle gives each thread its connection).
class PropEventTriples {
 public:
  // `db` must outlive the store.
  explicit PropEventTriples(DatabaseConnection& db) : db_(db) {}

  bool exists(const std::string& novel_id, int chapter_number, const PropEventTriple& triple);
  void add(const std::string& id, const std::string& novel_id, int chapter_number,
           const PropEventTriple& triple, const std::string& created_at);

 private:
  DatabaseConnection& db_;
};

}  // namespace vellumor::persistence
