#include "domain/foreshadowing/subtext_ledger_entry.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string_view>
#include <utility>
#include "common/text/whole_message.h"

namespace vellumor::domain {
namespace {

constexpr std::array<std::string_view, 4> kImportances = {"low", "medium", "high", "critical"};

}  // namespace

SubtextLedgerEntry::SubtextLedgerEntry(Fields fields) : fields_(std::move(fields)) {
  const Fields& f = fields_;
  if (f.status != "pending" && f.status != "consumed") {
    throw vellumor::text::InvalidArgument("Invalid status: " + f.status + ". Must be 'pending' or 'consumed'");
  }
  if (f.status == "consumed" && !f.consumed_at_chapter) {
    throw vellumor::text::InvalidArgument("consumed_at_chapter must be set when status is 'consumed'");
  }
  if (f.status == "pending" && f.consumed_at_chapter) {
    throw vellumor::text::InvalidArgument("consumed_at_chapter must be None when status is 'pending'");
  }
  if (std::find(kImportances.begin(), kImportances.end(), f.importance) == kImportances.end()) {
    throw vellumor::text::InvalidArgument("Invalid importance: " + f.importance +
                                ". Must be one of ('low', 'medium', 'high', 'critical')");
  }
  if (f.suggested_resolve_chapter && *f.suggested_resolve_chapter < f.chapter) {
    throw vellumor::text::InvalidArgument("suggested_resolve_chapter must be >= chapter (埋入章节)");
  }
  if (!fields_.created_at) fields_.created_at = utcnow();
}

}  // namespace vellumor::domain
