/*
 * Limits a confluence point to the known merge types: the constructor stores its arguments and
 * then runs the same check that callers use after changing merge_type. The other fields are stored
 * without a check here.
 */
#include "domain/storyline/confluence_point.h"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include "common/text/whole_message.h"

namespace vellumor::domain {

void check_merge_type(std::string_view merge_type) {
  // The match is exact and case-sensitive: "absorb" passes, while "Absorb" and the empty text
  // throw.
  if (std::find(kValidMergeTypes.begin(), kValidMergeTypes.end(), merge_type) !=
      kValidMergeTypes.end())
    return;
  throw vellumor::text::InvalidArgument(
      "汇合方式“" + std::string(merge_type) +
      "”无效，只能是 intersect（交汇）、absorb（并入）或 reveal（揭示），请重新选择");
}

ConfluencePoint::ConfluencePoint(std::string id, std::string novel_id,
                                 std::string source_storyline_id, std::string target_storyline_id,
                                 int target_chapter, std::string merge_type,
                                 std::string context_summary, std::string pre_reveal_hint,
                                 std::vector<std::string> behavior_guards, bool resolved)
    : BaseEntity(std::move(id)),
      novel_id(std::move(novel_id)),
      source_storyline_id(std::move(source_storyline_id)),
      target_storyline_id(std::move(target_storyline_id)),
      target_chapter(target_chapter),
      merge_type(std::move(merge_type)),
      context_summary(std::move(context_summary)),
      pre_reveal_hint(std::move(pre_reveal_hint)),
      behavior_guards(std::move(behavior_guards)),
      resolved(resolved) {
  // `this->` is needed because the parameter of the same name hides the member and has already
  // been moved from.
  check_merge_type(this->merge_type);
}

}  // namespace vellumor::domain
