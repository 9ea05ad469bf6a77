/*
 * Builds and checks the value of one planted hook, and converts its status and importance to and
 * from stored forms. The constructor is the single gate: resolved_in, abandoned and with_chapters
 * pass their changed fields through it, so a changed copy meets the same rules as a new hook. A
 * broken rule throws, and the source object stays as it was.
 */
#include "domain/foreshadowing/foreshadowing.h"

#include <stdexcept>
#include <utility>

#include "common/text/unicode.h"
#include "common/text/whole_message.h"
#include "domain/shared/enum_text.h"

namespace vellumor::domain {
namespace {

// One table serves both directions, so a changed text alters what is written and what can be read
// back together.
constexpr EnumText<ForeshadowingStatus> kForeshadowingStatuses[] = {
    {ForeshadowingStatus::kPlanted, "planted"},
    {ForeshadowingStatus::kResolved, "resolved"},
    {ForeshadowingStatus::kAbandoned, "abandoned"},
};

constexpr EnumText<ImportanceLevel> kImportanceNames[] = {
    {ImportanceLevel::kLow, "LOW"},
    {ImportanceLevel::kMedium, "MEDIUM"},
    {ImportanceLevel::kHigh, "HIGH"},
    {ImportanceLevel::kCritical, "CRITICAL"},
};

}  // namespace

ImportanceLevel importance_level_from_number(int number) {
  // The check must precede the cast, because an enum with a fixed int base would accept 0 or 5 and
  // hold a value that is no member.
  if (number < 1 || number > 4) {
    throw vellumor::text::InvalidArgument(not_a_member_message(number, "ImportanceLevel", 1, 4));
  }
  return static_cast<ImportanceLevel>(number);
}

std::string_view importance_name(ImportanceLevel level) {
  return enum_to_text(kImportanceNames, level);
}

std::string_view to_text(ForeshadowingStatus status) {
  return enum_to_text(kForeshadowingStatuses, status);
}

ForeshadowingStatus foreshadowing_status_from_text(std::string_view text) {
  return enum_from_text(kForeshadowingStatuses, text, "ForeshadowingStatus");
}

Foreshadowing::Foreshadowing(std::string id, int planted_in_chapter, std::string description,
                             ImportanceLevel importance, ForeshadowingStatus status,
                             std::optional<int> suggested_resolve_chapter,
                             std::optional<int> resolved_in_chapter)
    : id_(std::move(id)),
      planted_in_chapter_(planted_in_chapter),
      description_(std::move(description)),
      importance_(importance),
      status_(status),
      suggested_resolve_chapter_(suggested_resolve_chapter),
      resolved_in_chapter_(resolved_in_chapter) {
  const auto fail = [](const char* message) { throw vellumor::text::InvalidArgument(message); };
  if (planted_in_chapter_ < 1) fail("伏笔的埋设章节须从第 1 章起，请修改后重试");
  // Reads the member, as the parameter has already been moved from.
  if (text::is_blank(description_)) fail("描述不能为空，请填写描述后重试");
  // The rule runs one way: a resolving chapter on a hook that is not resolved is accepted.
  if (status_ == ForeshadowingStatus::kResolved && !resolved_in_chapter_) {
    fail("已回收的伏笔须注明回收章节，请填写回收章节后重试");
  }
  if (suggested_resolve_chapter_ && *suggested_resolve_chapter_ < 1) {
    fail("建议回收章节须从第 1 章起，请修改后重试");
  }
  // Tested before the comparison with the planting chapter, so chapter 0 gets the message about
  // the lower bound.
  if (resolved_in_chapter_ && *resolved_in_chapter_ < 1)
    fail("回收章节须从第 1 章起，请修改后重试");
  // Equality passes: planted in 5 and resolved in 5 is valid, 4 is not.
  if (resolved_in_chapter_ && *resolved_in_chapter_ < planted_in_chapter_) {
    fail("回收章节不能早于埋设章节，请修改后重试");
  }
  if (suggested_resolve_chapter_ && *suggested_resolve_chapter_ < planted_in_chapter_) {
    fail("建议回收章节不能早于埋设章节，请修改后重试");
  }
}

Foreshadowing Foreshadowing::resolved_in(int chapter) const {
  return Foreshadowing(id_, planted_in_chapter_, description_, importance_,
                       ForeshadowingStatus::kResolved, suggested_resolve_chapter_, chapter);
}

Foreshadowing Foreshadowing::abandoned() const {
  return Foreshadowing(id_, planted_in_chapter_, description_, importance_,
                       ForeshadowingStatus::kAbandoned, suggested_resolve_chapter_,
                       resolved_in_chapter_);
}

// All three chapters change in one step. Moving a hook from planted 5, resolved 8 to 9 and 12 one
// field at a time would fail at 9 against 8.
Foreshadowing Foreshadowing::with_chapters(int planted, std::optional<int> suggested,
                                           std::optional<int> resolved) const {
  return Foreshadowing(id_, planted, description_, importance_, status_, suggested, resolved);
}

}  // namespace vellumor::domain
