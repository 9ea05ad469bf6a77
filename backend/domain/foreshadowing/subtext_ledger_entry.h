#pragma once

#include <optional>
#include <string>

#include "domain/shared/clock.h"

namespace vellumor::domain {

// One open question of a character or of the reader that the current stretch
// of the book should answer. Immutable. The checks' messages reach the author
// as the detail of a refused edit, so their wording is fixed.
class SubtextLedgerEntry {
 public:
  struct Fields {
    std::string id{};
    int chapter = 1;  // where the question was raised
    std::string character_id{};
    std::string question{};
    std::string status = "pending";  // "pending" or "consumed"
    std::optional<int> consumed_at_chapter{};
    std::optional<int> suggested_resolve_chapter{};
    std::optional<int> resolve_chapter_window{};  // stored and renumbered, no rule
    std::string importance = "medium";            // "low", "medium", "high", "critical"
    bool is_priority_for_chapter = false;
    std::optional<TimePoint> created_at{};  // now when absent
    bool operator==(const Fields&) const = default;
  };

  // Throws std::invalid_argument:
  // "潜台词状态「X」无效：…",
  // "已兑现的潜台词须注明兑现章节，请填写后重试",
  // "待兑现的潜台词不能带兑现章节，请清空兑现章节或改为已兑现",
  // "潜台词重要度「X」无效：…",
  // "建议回收章节不能早于埋入章节，请修改后重试".
  explicit SubtextLedgerEntry(Fields fields);

  const std::string& id() const { return fields_.id; }
  int chapter() const { return fields_.chapter; }
  const std::string& character_id() const { return fields_.character_id; }
  const std::string& question() const { return fields_.question; }
  const std::string& status() const { return fields_.status; }
  bool is_pending() const { return fields_.status == "pending"; }
  std::optional<int> consumed_at_chapter() const { return fields_.consumed_at_chapter; }
  std::optional<int> suggested_resolve_chapter() const { return fields_.suggested_resolve_chapter; }
  std::optional<int> resolve_chapter_window() const { return fields_.resolve_chapter_window; }
  const std::string& importance() const { return fields_.importance; }
  bool is_priority_for_chapter() const { return fields_.is_priority_for_chapter; }
  TimePoint created_at() const { return *fields_.created_at; }

  // All fields (created_at always set): the start of a changed copy.
  const Fields& fields() const { return fields_; }

  bool operator==(const SubtextLedgerEntry&) const = default;

 private:
  Fields fields_;
};

}  // namespace vellumor::domain
