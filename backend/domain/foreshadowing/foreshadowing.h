#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vellumor::domain {

// Compared by number: LOW 1 .. CRITICAL 4.
enum class ImportanceLevel : int { kLow = 1, kMedium = 2, kHigh = 3, kCritical = 4 };

// Throws std::invalid_argument for a number outside 1..4.
ImportanceLevel importance_level_from_number(int number);
// "LOW", "MEDIUM", "HIGH", "CRITICAL".
std::string_view importance_name(ImportanceLevel level);

enum class ForeshadowingStatus { kPlanted, kResolved, kAbandoned };

// "planted", "resolved", "abandoned".
std::string_view to_text(ForeshadowingStatus status);
// Throws std::invalid_argument for a text that is no member.
ForeshadowingStatus foreshadowing_status_from_text(std::string_view text);

// A planted hook that a later chapter is expected to pay off. Immutable: the
// changing operations return checked copies with the same id.
class Foreshadowing {
 public:
  // Throws std::invalid_argument with the message of the first broken rule:
  // "伏笔的埋设章节须从第 1 章起，请修改后重试", "描述不能为空，请填写描述后重试",
  // "已回收的伏笔须注明回收章节，请填写回收章节后重试",
  // "建议回收章节须从第 1 章起，请修改后重试", "回收章节须从第 1 章起，请修改后重试",
  // "回收章节不能早于埋设章节，请修改后重试",
  // "建议回收章节不能早于埋设章节，请修改后重试".
  Foreshadowing(std::string id, int planted_in_chapter, std::string description,
                ImportanceLevel importance,
                ForeshadowingStatus status = ForeshadowingStatus::kPlanted,
                std::optional<int> suggested_resolve_chapter = std::nullopt,
                std::optional<int> resolved_in_chapter = std::nullopt);

  const std::string& id() const { return id_; }
  int planted_in_chapter() const { return planted_in_chapter_; }
  const std::string& description() const { return description_; }
  ImportanceLevel importance() const { return importance_; }
  ForeshadowingStatus status() const { return status_; }
  std::optional<int> suggested_resolve_chapter() const { return suggested_resolve_chapter_; }
  std::optional<int> resolved_in_chapter() const { return resolved_in_chapter_; }

  bool is_planted() const { return status_ == ForeshadowingStatus::kPlanted; }
  // Current chapter minus the planted chapter.
  int age_at(int current_chapter) const { return current_chapter - planted_in_chapter_; }

  // Copies, checked like a new value.
  Foreshadowing resolved_in(int chapter) const;
  Foreshadowing abandoned() const;
  Foreshadowing with_chapters(int planted, std::optional<int> suggested,
                              std::optional<int> resolved) const;

  bool operator==(const Foreshadowing&) const = default;

 private:
  std::string id_;
  int planted_in_chapter_;
  std::string description_;
  ImportanceLevel importance_;
  ForeshadowingStatus status_;
  std::optional<int> suggested_resolve_chapter_;
  std::optional<int> resolved_in_chapter_;
};

}  // namespace vellumor::domain
