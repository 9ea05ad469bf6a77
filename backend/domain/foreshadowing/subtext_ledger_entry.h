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
    std::string importance = "medium";          // "low", "medium", "high", "critical"
    bool is_priority_for_chapter = false;
    std::optional<TimePoint> created_at{};  // now when absent
    bool operator==(const Fields&) const = default;
  };

  // Throws std::invalid_argument:
  // "Invalid status: X. Must be 'pending' or 'consumed'",
  // "consumed_at_chapter must be set when status is 'consumed'",
  // "consumed_at_chapter must be None when status is 'pending'",
  // "Invalid importance: X. Must be one of ('low', 'medium', 'high', 'critical')",
  // "suggested_resolve_chapter must be >= chapter (埋入章节)".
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
