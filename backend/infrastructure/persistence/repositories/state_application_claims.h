#pragma once

#include <string>

namespace vellumor::persistence {

class DatabaseConnection;

// The claims of `chapter_state_applications`: one row per book and chapter
// text digest whose extracted state was applied. Writes wait for the
// writer; every call throws the database's errors.
//
// Thread safety: any thread; two claims of one digest race and one wins.
class StateApplicationClaims {
 public:
  // `db` must outlive the claims.
  explicit StateApplicationClaims(DatabaseConnection& db) : db_(db) {}

  // True for the one caller whose insert made the row, decided in one statement.
  bool claim(const std::string& novel_id, const std::string& digest, int chapter_number);
  // Gives the claim back.
  void release(const std::string& novel_id, const std::string& digest);
  bool is_claimed(const std::string& novel_id, const std::string& digest);

 private:
  DatabaseConnection& db_;
};

}  // namespace vellumor::persistence
