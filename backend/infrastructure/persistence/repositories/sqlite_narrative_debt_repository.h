#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/causality/narrative_debt.h"

namespace vellumor::persistence {

class DatabaseConnection;

// The one rule for an open debt, which every reader of open debts (this
// repository's queries, the governance store's) shares: no resolved chapter.
// The table keeps no status: a paid debt holds its chapter, an abandoned one -1.
inline constexpr std::string_view kOpenDebtCondition = "resolved_chapter IS NULL";

// "SELECT * FROM narrative_debts WHERE novel_id = ? AND {open}[ AND {also}] {tail}".
std::string select_open_debts(std::string_view also, std::string_view tail);

// Narrative debts in `narrative_debts`. Writes are routed (queued off the
// writer) and stamped with the database's own time. A debt is open
// while its resolved_chapter is null (-1 marks an abandoned one).
class SqliteNarrativeDebtRepository final : public domain::NarrativeDebtRepository {
 public:
  explicit SqliteNarrativeDebtRepository(DatabaseConnection& db);

  void save(const domain::NarrativeDebt& debt) override;
  void save_batch(const std::vector<domain::NarrativeDebt>& debts) override;
  std::vector<domain::NarrativeDebt> get_by_novel(std::string_view novel_id) override;
  std::vector<domain::NarrativeDebt> get_unresolved(std::string_view novel_id) override;
  std::vector<domain::NarrativeDebt> get_overdue(std::string_view novel_id) override;
  std::vector<domain::NarrativeDebt> get_due_soon(std::string_view novel_id, int current_chapter,
                                                  int window = 3) override;
  std::vector<domain::NarrativeDebt> get_by_type(std::string_view novel_id,
                                                 domain::DebtType debt_type) override;
  std::vector<domain::NarrativeDebt> get_by_entity(std::string_view novel_id,
                                                   std::string_view entity_name) override;
  void resolve(std::string_view debt_id, int chapter) override;
  // A queued statement answers 1 whatever the writer later finds.
  int mark_overdue_batch(std::string_view novel_id, int current_chapter) override;
  bool delete_(std::string_view debt_id) override;

 private:
  DatabaseConnection& db_;
};

}  // namespace vellumor::persistence
