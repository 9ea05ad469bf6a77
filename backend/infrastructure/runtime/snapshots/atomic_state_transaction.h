#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vellumor::persistence {
class SqliteConnection;
}

namespace vellumor::runtime {

// Writes a chapter's content together with the novel's beat index and stage
// in one transaction on its own connection. The connection takes the
// database's write lock at construction (an immediate transaction) and holds
// it until commit, rollback or destruction; destruction without a successful
// commit rolls back.
//
// Thread safety: one thread at a time.
class AtomicStateTransaction {
 public:
  // Throws SqliteError when the database cannot be opened or locked in 10 s.
  AtomicStateTransaction(const std::string& db_path, std::string novel_id);
  AtomicStateTransaction(const AtomicStateTransaction&) = delete;
  AtomicStateTransaction& operator=(const AtomicStateTransaction&) = delete;
  ~AtomicStateTransaction();

  // Each only records a pending change; commit() applies them in order.
  // The chapter's beat index is recorded but not written: save_beat_index does that.
  void save_chapter_content(long long chapter_number, std::string content,
                            std::string status = "draft", long long beat_index = 0);
  void save_beat_index(long long beat_index);
  void save_stage(std::string stage);

  // False when already finished or when a change fails (then nothing is written).
  bool commit();
  void rollback();

 private:
  struct Change {
    std::string kind;  // "chapter", "beat_index", "stage"
    nlohmann::json values;
  };

  void close();

  const std::string novel_id_;
  std::unique_ptr<persistence::SqliteConnection> connection_;
  std::vector<Change> pending_;
  bool committed_ = false;
  bool rolled_back_ = false;
};

}  // namespace vellumor::runtime
