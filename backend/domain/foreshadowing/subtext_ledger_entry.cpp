/*
 * Takes over the given fields and checks them in a fixed order, so the first broken rule decides
 * the message and no invalid entry comes into being.
 */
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
    throw vellumor::text::InvalidArgument(
        "潜台词状态「" + f.status +
        "」无效：只能是 pending（待兑现）或 consumed（已兑现），请修改后重试");
  }
  if (f.status == "consumed" && !f.consumed_at_chapter) {
    throw vellumor::text::InvalidArgument("已兑现的潜台词须注明兑现章节，请填写后重试");
  }
  if (f.status == "pending" && f.consumed_at_chapter) {
    throw vellumor::text::InvalidArgument(
        "待兑现的潜台词不能带兑现章节，请清空兑现章节或改为已兑现");
  }
  if (std::find(kImportances.begin(), kImportances.end(), f.importance) == kImportances.end()) {
    throw vellumor::text::InvalidArgument(
        "潜台词重要度「" + f.importance +
        "」无效：只能是 low、medium、high 或 critical，请修改后重试");
  }
  // The same chapter is allowed: with chapter 5, a suggestion of 5 passes and 4 is refused.
  if (f.suggested_resolve_chapter && *f.suggested_resolve_chapter < f.chapter) {
    throw vellumor::text::InvalidArgument("建议回收章节不能早于埋入章节，请修改后重试");
  }
  // created_at() dereferences this optional without a check, so it must be filled before
  // construction ends.
  if (!fields_.created_at) fields_.created_at = utcnow();
}

}  // namespace vellumor::domain
