/*
 * Reduces storyline titles to comparable keys, so that spellings differing only in case, spacing,
 * listed punctuation or storyline words count as one. The ids and the alias merge both rest on
 * this normalization, so changing it shifts the ids computed for existing titles as well as what
 * counts as a duplicate.
 */
#include "application/governance/storyline_keys.h"

#include <set>

#include "common/ids/ids.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"

namespace vellumor::application::governance {
namespace {

bool is_key_separator(char32_t c) {
  static const std::u32string kSeparators = U"·•-_:：,，.。!！?？【】[]()（）";
  return text::is_space(c) || kSeparators.find(c) != std::u32string::npos;
}

}  // namespace

std::string normalize_storyline_key(const std::string& text) {
  std::string key = text::to_lower(text::strip(text));
  // Words go before separators: "主线：Lost Sword" becomes "：lost sword", then "lostsword", while
  // "主-线" ends as "主线".
  for (const char* word : {"故事线", "支线", "主线", "剧情线", "线索", "事件", "篇章"}) {
    key = text::replace_all(key, word, "");
  }
  std::u32string kept;
  for (char32_t c : text::to_u32(key)) {
    if (!is_key_separator(c)) kept.push_back(c);
  }
  std::string result = text::head(text::to_utf8(kept), 80);
  return result.empty() ? "untitled" : result;
}

std::string canonical_id_for(const std::string& novel_id, const std::string& title,
                             const std::vector<std::string>& aliases) {
  std::string joined = novel_id + "|" + normalize_storyline_key(title);
  // Order counts: the same aliases rearranged give a different id.
  for (const auto& alias : aliases) joined += "|" + normalize_storyline_key(alias);
  return "csl_" + ids::sha1_hex(joined).substr(0, 16);
}

std::vector<std::string> merge_aliases(const std::vector<std::vector<std::string>>& lists) {
  std::vector<std::string> merged;
  std::set<std::string> seen;
  for (const auto& list : lists) {
    for (const auto& item : list) {
      const std::string trimmed = text::strip(item);
      // The first spelling of a key wins; "主线" and "支线" both reduce to "untitled", so the later
      // one is dropped.
      if (trimmed.empty() || !seen.insert(normalize_storyline_key(trimmed)).second) continue;
      merged.push_back(text::head(trimmed, 120));
    }
  }
  return merged;
}

}  // namespace vellumor::application::governance
