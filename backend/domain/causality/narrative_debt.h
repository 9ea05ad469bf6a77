#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vellumor::domain {

enum class DebtType { kForeshadowing, kCausalChain, kStoryline, kCharacterArc };
// "foreshadowing", "causal_chain", "storyline", "character_arc".
std::string_view to_text(DebtType type);
// Throws std::invalid_argument for a text that is no member.
DebtType debt_type_from_text(std::string_view text);

// A promise the story has made and not yet kept. Passing its due chapter only
// flags it; resolved chapter -1 marks it abandoned. Immutable.
struct NarrativeDebt {
  // Throws std::invalid_argument (in Chinese), in this order: for a planted
  // chapter below 1, an importance outside 1..4, a resolved chapter before
  // the planted one (-1 is always accepted). An empty id becomes a UUID.
  NarrativeDebt(std::string id = "", std::string novel_id = "",
                DebtType debt_type = DebtType::kForeshadowing, std::string description = "",
                int planted_chapter = 0, std::optional<int> due_chapter = std::nullopt,
                int importance = 2, bool is_overdue = false,
                std::optional<int> resolved_chapter = std::nullopt,
                std::vector<std::string> involved_entities = {}, std::string context = "");

  NarrativeDebt mark_overdue() const;
  NarrativeDebt resolve(int chapter) const;
  // Importance 1, not overdue, resolved chapter -1.
  NarrativeDebt abandon() const;
  bool is_resolved() const { return resolved_chapter && *resolved_chapter > 0; }
  bool is_abandoned() const { return resolved_chapter == -1; }
  int age_at(int current_chapter) const { return current_chapter - planted_chapter; }
  // "次要", "一般", "重要", "关键" ("一般" for anything else).
  std::string_view importance_label() const;
  // "伏笔", "因果链", "故事线", "角色弧".
  std::string_view debt_type_label() const;

  nlohmann::ordered_json to_dict() const;
  static NarrativeDebt from_dict(const nlohmann::ordered_json& data);
  bool operator==(const NarrativeDebt&) const = default;

  std::string id;
  std::string novel_id;
  DebtType debt_type;
  std::string description;
  int planted_chapter;
  std::optional<int> due_chapter;
  int importance;  // 1 minor .. 4 key
  bool is_overdue;
  std::optional<int> resolved_chapter;
  std::vector<std::string> involved_entities;
  std::string context;
};

// Store of narrative debts. Unresolved means no resolved chapter: paid and
// abandoned debts are left out of every query but get_by_novel.
class NarrativeDebtRepository {
 public:
  virtual ~NarrativeDebtRepository() = default;
  virtual void save(const NarrativeDebt& debt) = 0;
  virtual void save_batch(const std::vector<NarrativeDebt>& debts) = 0;
  virtual std::vector<NarrativeDebt> get_by_novel(std::string_view novel_id) = 0;
  virtual std::vector<NarrativeDebt> get_unresolved(std::string_view novel_id) = 0;
  virtual std::vector<NarrativeDebt> get_overdue(std::string_view novel_id) = 0;
  // Unresolved debts due at most `window` chapters ahead, past-due ones included.
  virtual std::vector<NarrativeDebt> get_due_soon(std::string_view novel_id, int current_chapter,
                                                  int window = 3) = 0;
  virtual std::vector<NarrativeDebt> get_by_type(std::string_view novel_id, DebtType debt_type) = 0;
  virtual std::vector<NarrativeDebt> get_by_entity(std::string_view novel_id,
                                                   std::string_view entity_name) = 0;
  virtual void resolve(std::string_view debt_id, int chapter) = 0;
  // Flags unresolved, unflagged debts due before `current_chapter`; answers how many.
  virtual int mark_overdue_batch(std::string_view novel_id, int current_chapter) = 0;
  virtual bool delete_(std::string_view debt_id) = 0;
};

}  // namespace vellumor::domain
