#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "domain/shared/base_entity.h"

namespace vellumor::domain {

// "intersect": the lines cross and both go on; "absorb": the source line ends
// in the target line; "reveal": a hidden line shows itself for the first time.
inline constexpr std::array<std::string_view, 3> kValidMergeTypes = {"intersect", "absorb",
                                                                     "reveal"};

// Throws std::invalid_argument (in Chinese, naming the three kinds) for any
// other text.
void check_merge_type(std::string_view merge_type);

// The chapter at which one storyline merges into, crosses or reveals itself to
// another. Fields stay mutable; a caller that changes merge_type checks it
// with check_merge_type.
class ConfluencePoint : public BaseEntity {
 public:
  // Throws as check_merge_type.
  ConfluencePoint(std::string id, std::string novel_id, std::string source_storyline_id,
                  std::string target_storyline_id, int target_chapter, std::string merge_type,
                  std::string context_summary, std::string pre_reveal_hint = "",
                  std::vector<std::string> behavior_guards = {}, bool resolved = false);

  std::string novel_id;
  std::string source_storyline_id;
  std::string target_storyline_id;
  int target_chapter;
  std::string merge_type;
  std::string context_summary;
  std::string pre_reveal_hint;               // planted in the chapters before the merge
  std::vector<std::string> behavior_guards;  // what those chapters must not show
  bool resolved;
};

}  // namespace vellumor::domain
