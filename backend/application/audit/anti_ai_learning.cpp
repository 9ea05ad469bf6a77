/*
 * Learns candidate phrasings from audited chapters and keeps them in one in-memory pool. An
 * analysis matches the fixed templates against the chapter text, looks for trigger words around
 * the hits it was given, then trims the pool. Candidates sit in a list in insertion order while a
 * map from key to list iterator finds them again, so the two must change together. Approving or
 * rejecting sets a candidate's status, which the report and the pending list filter on. Methods
 * that touch the pool take the mutex once, and the private steps of an analysis rely on it being
 * held.
 */
#include "application/audit/anti_ai_learning.h"

#include <algorithm>
#include <cmath>

#include "application/audit/audit_log.h"
#include "common/text/code_points.h"
#include "common/text/regex.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::application::audit {

namespace {

// Phrasing templates that models overuse; each group captures one run of CJK
// ideographs (U+4E00 to U+9FFF), written in the regex library's own escape.
struct LearningTemplate {
  // Also the first half of a candidate's key; for a name holding 系列, the part before it becomes
  // the suggested category.
  std::string name;
  text::Regex regex;
};

const std::vector<LearningTemplate>& learning_templates() {
  // The regexes are compiled on the first call only, and the initialisation of a function-local
  // static is thread-safe.
  static const std::vector<LearningTemplate> kTemplates = [] {
    std::vector<LearningTemplate> templates;
    const std::pair<const char*, const char*> kRows[] = {
        {"副词+动词结构", R"(([\x{4e00}-\x{9fff}]{1,2})地([\x{4e00}-\x{9fff}]{1,4}))"},
        {"不禁系列", R"(不禁([\x{4e00}-\x{9fff}]{1,6}))"},
        {"缓缓系列", R"(缓缓([\x{4e00}-\x{9fff}]{1,4}))"},
        {"微微系列", R"(微微([\x{4e00}-\x{9fff}]{1,4}))"},
        {"暗自系列", R"(暗自([\x{4e00}-\x{9fff}]{1,4}))"},
        {"一X就Y结构", R"(一([\x{4e00}-\x{9fff}]{1,2})就([\x{4e00}-\x{9fff}]{1,6}))"},
    };
    for (const auto& [name, expression] : kRows)
      templates.push_back({name, text::Regex(expression)});
    return templates;
  }();
  return kTemplates;
}

constexpr const char* kTriggerWords[] = {"仿佛", "宛如", "不禁", "缓缓", "微微", "暗自", "分明"};
// Counted in code points on each side of a hit, not in bytes.
constexpr int kContextChars = 30;
// The leading part of a context that serves both as the tail of its key and as the candidate's
// pattern.
constexpr std::size_t kContextKeyChars = 20;
constexpr std::size_t kContextMinChars = 4;

bool is_space(char32_t c) {
  return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f' ||
         c == 0x3000 || c == 0xA0 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x85 || c == 0x1680 || c == 0x202F || c == 0x205F;
}

// Works on code points so that wide blanks such as the ideographic space U+3000 are cut as one
// unit; text of blanks alone gives an empty string.
std::u32string trimmed(std::u32string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && is_space(text[begin])) ++begin;
  while (end > begin && is_space(text[end - 1])) --end;
  return std::u32string(text.substr(begin, end - begin));
}

// Rounds before the cast because the product can fall just short: 0.29 * 100 is 28.999... in
// binary floating point, which a bare cast would turn into 28.
std::string percent(double confidence) {
  return std::to_string(static_cast<int>(std::nearbyint(confidence * 100))) + "%";
}

}  // namespace

// Goes byte by byte, which is sound for UTF-8: the bytes of a multi-byte character are all 0x80 or
// above and never equal an ASCII metacharacter, so ideographs pass through unchanged. For example
// "a.b" becomes "a\.b".
std::string escape_regex_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}-#/ \t\n\r").find(c) != std::string_view::npos) {
      // Line breaks and tabs become a backslash and a letter, so the resulting pattern holds no
      // raw control character of these three kinds.
      if (c == '\n') {
        out += "\\n";
        continue;
      }
      if (c == '\r') {
        out += "\\r";
        continue;
      }
      if (c == '\t') {
        out += "\\t";
        continue;
      }
      out += '\\';
    }
    out += c;
  }
  return out;
}

// List iterators survive insertions and the removal of other nodes, which is what lets the index
// store them. The key must not be in the index yet: a second insert would redirect the index and
// leave the older node unreachable by key.
LearnedPattern& AntiAILearningService::insert(const std::string& key, LearnedPattern pattern) {
  candidates_.emplace_back(key, std::move(pattern));
  auto last = std::prev(candidates_.end());
  index_[key] = last;
  return last->second;
}

// Counts every template match in the chapter, creating a candidate at the first sight of a key and
// strengthening it at each later one. Only newly created keys go into `created`, each once, since
// a repeat within the same chapter already finds the index entry.
void AntiAILearningService::learn_structures(int chapter_number, std::string_view content,
                                             const std::vector<ClicheHit>& hits,
                                             const std::set<std::string>& categories,
                                             std::vector<std::string>& created) {
  for (const auto& tmpl : learning_templates()) {
    for (const auto& match : tmpl.regex.find_all(content)) {
      std::string phrase;
      // Joins the captured parts without the template's fixed words: 一看就明白 gives 看明白. The pattern
      // stored below still uses the whole match.
      for (std::size_t group = 1; group < match.groups.size(); ++group)
        phrase += match.group(group);
      const bool known = std::any_of(hits.begin(), hits.end(), [&](const ClicheHit& hit) {
        // An empty hit text has to be excluded, because it would be found in every phrase and
        // suppress all learning.
        return !hit.text.empty() && phrase.find(hit.text) != std::string::npos;
      });
      if (known) continue;
      const std::string key = tmpl.name + ":" + phrase;
      const auto found = index_.find(key);
      if (found == index_.end()) {
        LearnedPattern pattern;
        pattern.pattern = escape_regex_literal(match.group(0));
        pattern.name = tmpl.name + "(" + phrase + ")";
        pattern.hit_count = 1;
        pattern.chapter_occurrences = {chapter_number};
        pattern.co_occurrence_categories = categories;
        pattern.confidence = 0.2;
        pattern.suggested_severity = "info";
        // The position is a byte offset, which substr takes as well: 不禁系列 gives 不禁, while names
        // without the suffix fall back to 句式.
        const std::size_t series = tmpl.name.find("系列");
        pattern.suggested_category =
            series != std::string::npos ? tmpl.name.substr(0, series) : "句式";
        insert(key, std::move(pattern));
        created.push_back(key);
        continue;
      }
      // Status is left alone here, so a rejected candidate keeps counting but does not return to
      // the pending ones.
      LearnedPattern& pattern = found->second->second;
      ++pattern.hit_count;
      auto& chapters = pattern.chapter_occurrences;
      if (std::find(chapters.begin(), chapters.end(), chapter_number) == chapters.end())
        chapters.push_back(chapter_number);
      pattern.co_occurrence_categories.insert(categories.begin(), categories.end());
      // Spread over chapters weighs more than repetition. Two hits in one chapter give 0.2 + 0.15
      // = 0.35, two hits in two chapters give 0.2 + 0.3 = 0.5, which is just enough for the
      // pending list; four hits in four chapters reach the cap of 1.0.
      pattern.confidence =
          std::min(1.0, 0.1 * pattern.hit_count + 0.15 * static_cast<double>(chapters.size()));
      if (chapters.size() >= 10) {
        pattern.suggested_severity = "critical";
      } else if (chapters.size() >= 5 && pattern.suggested_severity != "critical") {
        pattern.suggested_severity = "warning";
      }
    }
  }
}

// Records the surroundings of known hits, one candidate per trigger word found in them. These keys
// are not reported back to the caller of the analysis.
void AntiAILearningService::learn_co_occurrences(int chapter_number, std::string_view content,
                                                 const std::vector<ClicheHit>& hits,
                                                 const std::set<std::string>& categories) {
  if (hits.empty()) return;
  const std::u32string chars = text::to_u32(content);
  const int length = static_cast<int>(chars.size());
  for (const auto& hit : hits) {
    if (hit.start <= 0 || hit.end <= 0) continue;
    // Clamping `from` to the text length first keeps the range valid even for positions past the
    // end. With a hit at 10 to 14 in 40 code points, the window is 0 to 40, since 44 is cut to the
    // length.
    const int from = std::clamp(hit.start - kContextChars, 0, length);
    const int to = std::clamp(hit.end + kContextChars, from, length);
    const std::u32string context = trimmed(std::u32string_view(chars).substr(from, to - from));
    if (context.empty() || context.size() <= kContextMinChars) continue;
    const std::string head =
        text::to_utf8(std::u32string_view(context).substr(0, kContextKeyChars));
    const std::string whole = text::to_utf8(context);
    for (const char* word : kTriggerWords) {
      // The search covers the whole context, so the trigger word may lie beyond the 20 code points
      // kept in the key.
      if (whole.find(word) == std::string::npos) continue;
      const std::string key = std::string("cooccur:") + word + ":" + head;
      // A repeat changes nothing, so the confidence of such a candidate stays at 0.3.
      if (index_.count(key) != 0) continue;
      LearnedPattern pattern;
      pattern.pattern = escape_regex_literal(head);
      pattern.name = std::string("共现模式(") + word + ")";
      pattern.hit_count = 1;
      pattern.chapter_occurrences = {chapter_number};
      pattern.co_occurrence_categories = categories;
      pattern.confidence = 0.3;
      pattern.suggested_severity = "info";
      pattern.suggested_category = "共现";
      insert(key, std::move(pattern));
    }
  }
}

// Removes the least confident pending candidates until the pool is back at its limit. Approved and
// rejected ones are never removed, so the pool stays above the limit when too few are pending.
void AntiAILearningService::clean_up() {
  if (candidates_.size() <= kMaxCandidates) return;
  const std::size_t excess = candidates_.size() - kMaxCandidates;
  std::vector<Candidates::iterator> pending;
  for (auto it = candidates_.begin(); it != candidates_.end(); ++it) {
    if (it->second.status == "pending") pending.push_back(it);
  }
  // The stable sort keeps insertion order among equals, so the oldest of equally weak candidates
  // goes first.
  std::stable_sort(pending.begin(), pending.end(), [](const auto& a, const auto& b) {
    return a->second.confidence < b->second.confidence;
  });
  const std::size_t drop = std::min(excess, pending.size());
  for (std::size_t index = 0; index < drop; ++index) {
    // The index entry has to go first: the key is read from the list node, which the next line
    // destroys.
    index_.erase(pending[index]->first);
    candidates_.erase(pending[index]);
  }
  VLOG_DEBUG(audit_log(), "AntiAILearning: 清理了 {} 个低置信度模式", excess);
}

std::vector<LearnedPattern> AntiAILearningService::analyze_chapter_audit(
    std::string_view novel_id, int chapter_number, std::string_view content,
    const std::vector<ClicheHit>& hits) {
  std::lock_guard lock(mu_);
  chapter_history_[std::string(novel_id)].push_back(chapter_number);
  std::set<std::string> categories;
  for (const auto& hit : hits) {
    if (!hit.category.empty()) categories.insert(hit.category);
  }
  std::vector<std::string> created;
  learn_structures(chapter_number, content, hits, categories, created);
  learn_co_occurrences(chapter_number, content, hits, categories);
  std::vector<LearnedPattern> result;
  // Copied after both learning steps, so the counts include all matches of this chapter, and
  // before the clean-up, after which `at` would throw for a dropped key.
  for (const auto& key : created) result.push_back(index_.at(key)->second);
  clean_up();
  return result;
}

LearningReport AntiAILearningService::generate_learning_report(std::string_view novel_id) const {
  std::lock_guard lock(mu_);
  LearningReport report;
  report.novel_id = std::string(novel_id);
  const auto history = chapter_history_.find(novel_id);
  report.total_chapters_analyzed =
      history == chapter_history_.end() ? 0 : static_cast<int>(history->second.size());
  // Pointers into the list suffice while the lock is held; the report receives copies.
  std::vector<const LearnedPattern*> pending;
  for (const auto& [key, pattern] : candidates_) {
    if (pattern.status == "pending") {
      ++report.new_patterns_discovered;
      pending.push_back(&pattern);
    } else if (pattern.status == "approved") {
      ++report.patterns_approved;
    } else if (pattern.status == "rejected") {
      ++report.patterns_rejected;
    }
  }
  std::stable_sort(pending.begin(), pending.end(),
                   [](const auto* a, const auto* b) { return a->confidence > b->confidence; });
  for (std::size_t index = 0; index < pending.size() && index < 10; ++index)
    report.top_patterns.push_back(*pending[index]);
  for (const auto& pattern : report.top_patterns) {
    // The top ten are chosen by rank alone, so weak candidates can appear among them without
    // earning a recommendation.
    if (pattern.confidence < kMinConfidence) continue;
    report.recommendations.push_back("建议审核模式 '" + pattern.name + "'（置信度 " +
                                     percent(pattern.confidence) + "，出现 " +
                                     std::to_string(pattern.hit_count) + " 次，跨 " +
                                     std::to_string(pattern.chapter_occurrences.size()) + " 章）");
  }
  return report;
}

// Takes the lock itself, which is why approve and reject do not: std::mutex is not recursive. A
// key that the clean-up has dropped counts as unknown.
std::optional<LearnedPattern> AntiAILearningService::set_status(const std::string& key,
                                                                const char* status) {
  std::lock_guard lock(mu_);
  const auto found = index_.find(key);
  if (found == index_.end()) return std::nullopt;
  LearnedPattern& pattern = found->second->second;
  pattern.status = status;
  if (pattern.status == "approved") {
    approved_keys_.push_back(key);
    VLOG_INFO(audit_log(), "AntiAILearning: 模式 '{}' 已审核通过", pattern.name);
  } else {
    VLOG_INFO(audit_log(), "AntiAILearning: 模式 '{}' 已拒绝", pattern.name);
  }
  return pattern;
}

std::optional<LearnedPattern> AntiAILearningService::approve_pattern(
    const std::string& pattern_key) {
  return set_status(pattern_key, "approved");
}

std::optional<LearnedPattern> AntiAILearningService::reject_pattern(
    const std::string& pattern_key) {
  return set_status(pattern_key, "rejected");
}

std::vector<ClichePatternRow> AntiAILearningService::get_approved_patterns() const {
  std::lock_guard lock(mu_);
  std::vector<ClichePatternRow> rows;
  // Walks the keys rather than the pool, because the pool is ordered by insertion and not by
  // approval.
  for (const auto& key : approved_keys_) {
    const auto found = index_.find(key);
    if (found == index_.end()) continue;  // approved candidates are never cleaned up
    const LearnedPattern& pattern = found->second->second;
    rows.push_back({pattern.pattern, pattern.name, pattern.suggested_severity,
                    pattern.suggested_category, "从学习服务导入"});
  }
  return rows;
}

std::vector<LearnedPattern> AntiAILearningService::get_pending_patterns() const {
  std::lock_guard lock(mu_);
  std::vector<LearnedPattern> out;
  for (const auto& [key, pattern] : candidates_) {
    if (pattern.status == "pending" && pattern.confidence >= kMinConfidence) out.push_back(pattern);
  }
  return out;
}

// Reads nothing but its arguments and therefore takes no lock. It only proposes changes; the rows
// stay as they are.
std::vector<std::pair<std::string, std::string>>
AntiAILearningService::compute_severity_adjustments(
    std::string_view /*novel_id*/, const std::vector<ClichePatternRow>& known_patterns,
    const std::map<std::string, int, std::less<>>& chapter_hit_counts, int total_chapters) const {
  std::vector<std::pair<std::string, std::string>> out;
  if (total_chapters <= 0) return out;
  for (const auto& row : known_patterns) {
    const auto found = chapter_hit_counts.find(row.name);
    // A pattern missing from the counts has ratio 0. With 6 of 10 chapters hit the ratio is 0.6,
    // which lifts "warning" to "critical".
    const double ratio = (found == chapter_hit_counts.end() ? 0 : found->second) /
                         static_cast<double>(total_chapters);
    if (row.severity == "warning" && ratio >= 0.5) out.emplace_back(row.name, "critical");
    // Both tests read the row's original severity, so an "info" row moves up one step at most,
    // even when hit in every chapter.
    if (row.severity == "info" && ratio >= 0.3) out.emplace_back(row.name, "warning");
  }
  return out;
}

std::size_t AntiAILearningService::candidate_count() const {
  std::lock_guard lock(mu_);
  return candidates_.size();
}

AntiAILearningService& get_anti_ai_learning_service() {
  static AntiAILearningService service;
  return service;
}

}  // namespace vellumor::application::audit
