#pragma once

#include <optional>
#include <string>

#include "infrastructure/persistence/database/sqlite_connection.h"

namespace vellumor::persistence {

class DatabaseConnection;

// The tension columns of `chapters` (tension_score and the plot, emotional
// and pacing dimensions). Reads never load a chapter's text; writes wait for
// the writer and stamp `updated_at`. Every call throws the database's errors.
//
// Thread safety: any thread (the handle gives each thread its connection).
class ChapterTensionStore {
 public:
  // `db` must outlive the store.
  explicit ChapterTensionStore(DatabaseConnection& db) : db_(db) {}

  // number, title, status, tension_score, plot_tension of the chapters that
  // hold text, by number: the empty rows act planning lays down ahead of
  // the writer are no chapters awaiting their evaluation.
  Rows written_chapter_rows(const std::string& novel_id);
  // tension_score, plot_tension of the chapter; nullopt when there is none.
  std::optional<Row> tension_of(const std::string& novel_id, int chapter_number);
  // Sets the composite and the three dimensions (null where not given).
  void write_dimensions(const std::string& novel_id, int chapter_number, double composite,
                        const nlohmann::json& plot_tension, const nlohmann::json& emotional_tension,
                        const nlohmann::json& pacing_tension);
  // Sets the composite alone.
  void write_score(const std::string& novel_id, int chapter_number, double tension_score);

 private:
  DatabaseConnection& db_;
};

}  // namespace vellumor::persistence
