/*
 * Distils a novel's title and premise into a few short promises and renders them as a text block
 * for chapter prompts. The premise is first stripped of internal sections, then searched for a
 * bracketed genre, two labelled lines and lexicon keywords. Rendering depends on the chapter
 * number, since the opening hook and the opening pacing advice apply only to early chapters. The
 * last function chains both steps with the process-wide lexicon.
 */
#include "application/analysis/narrative_sync/narrative_promise.h"

#include <set>

#include "common/text/code_points.h"
#include "common/text/unicode.h"

namespace vellumor::application::narrative {

namespace {

// These limits count code points, not bytes: 160 Chinese characters take about 480 bytes in UTF-8,
// and a cut by bytes could split one.
constexpr std::size_t kGenreSignalChars = 160;
constexpr std::size_t kConflictChars = 260;
constexpr std::size_t kHookChars = 260;
constexpr std::size_t kMaxPromiseKeywords = 8;
// Both chapter limits are inclusive.
constexpr int kOpeningHookLastChapter = 20;
constexpr int kOpeningPacingLastChapter = 12;

// The rest of the line after the first `label` that a colon (full-width or
// not) and optional blanks follow, trimmed; "" when there is none.
std::string promise_labelled_line(const std::string& premise, const std::string& label) {
  std::size_t from = 0;
  while (true) {
    const std::size_t at = premise.find(label, from);
    if (at == std::string::npos) return {};
    std::size_t pos = at + label.size();
    // The full-width colon is three bytes in UTF-8, hence the 3. pos is at most the premise's
    // length, so compare cannot throw even when the label ends the text.
    if (premise.compare(pos, 3, "：") == 0) {
      pos += 3;
    } else if (pos < premise.size() && premise[pos] == ':') {
      pos += 1;
    } else {
      // A label without a colon is ordinary prose, so the search goes on behind it. In
      // "核心冲突很强\n核心冲突：复仇" the first hit is passed over and the second gives "复仇".
      from = at + label.size();
      continue;
    }
    const std::size_t end = premise.find('\n', pos);
    return text::strip(
        premise.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
  }
}

// Keeps the first two breaks of a run, so "a\n\n\n\nb" becomes "a\n\nb". Any other character, even
// a space, starts the count anew.
std::string collapse_line_breaks(const std::string& text) {
  std::string out;
  int run = 0;
  for (char c : text) {
    if (c == '\n') {
      if (++run > 2) continue;
    } else {
      run = 0;
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace

bool NarrativePromise::is_empty() const {
  return text::is_blank(title) && text::is_blank(genre_signal) && text::is_blank(core_conflict) &&
         text::is_blank(opening_hook) && promise_keywords.empty();
}

std::string clean_premise(const std::string& premise) {
  static const std::string kHeader = "【系统内部";
  static const std::string kNextSection = "\n\n【";
  std::string text = premise;
  std::size_t at = text.find(kHeader);
  while (at != std::string::npos) {
    // A header that is never closed, or that has no section after it, takes everything to the end
    // of the premise with it.
    const std::size_t close = text.find("】", at + kHeader.size());
    const std::size_t next =
        close == std::string::npos ? std::string::npos : text.find(kNextSection, close);
    // The next section's empty line and bracket stay.
    text.erase(at, next == std::string::npos ? std::string::npos : next - at);
    // The following text has moved up to `at`, so the search resumes there and also catches an
    // internal section that directly follows. Each pass erases at least the header, so the loop
    // ends.
    at = text.find(kHeader, at);
  }
  // Collapsing must come after the removal, because cutting a section out joins the breaks before
  // and after it: two and two make four, which become two again.
  return text::strip(collapse_line_breaks(text));
}

NarrativePromise extract_narrative_promise(const std::string& title, const std::string& premise,
                                           const NarrativeLexicon& lexicon) {
  const std::string cleaned = clean_premise(premise);
  NarrativePromise promise;
  promise.title = text::strip(title);
  static const std::string kGenreOpen = "【类型：";
  if (const std::size_t open = cleaned.find(kGenreOpen); open != std::string::npos) {
    const std::size_t start = open + kGenreOpen.size();
    const std::size_t close = cleaned.find("】", start);
    // Without the closing bracket the genre stays empty, rather than swallowing the rest of the
    // premise.
    if (close != std::string::npos)
      promise.genre_signal =
          text::head(text::strip(cleaned.substr(start, close - start)), kGenreSignalChars);
  }
  promise.core_conflict = text::head(promise_labelled_line(cleaned, "核心冲突"), kConflictChars);
  promise.opening_hook = text::head(promise_labelled_line(cleaned, "开篇钩子"), kHookChars);
  std::set<std::string> seen;
  for (const std::string& keyword : lexicon.promise_keywords) {
    // Keywords are tried in lexicon order, so when more than eight match, the earlier entries win.
    if (promise.promise_keywords.size() >= kMaxPromiseKeywords) break;
    const std::string word = text::strip(keyword);
    if (word.empty() || seen.count(word) > 0) continue;
    // A plain substring match in either text is enough. The premise is searched in its cleaned
    // form, so words found only in internal sections do not count.
    if (title.find(word) == std::string::npos && cleaned.find(word) == std::string::npos) continue;
    seen.insert(word);
    promise.promise_keywords.push_back(word);
  }
  return promise;
}

// Chapter 12 still gets the hook and the opening pacing line, chapters 13 to 20 get the hook with
// the serial pacing line, and from chapter 21 the hook is gone. Empty fields add no line.
std::string render_narrative_promise_block(const NarrativePromise& promise, int chapter_number) {
  if (promise.is_empty()) return {};
  std::vector<std::string> lines = {"━━━ 叙事承诺锁（不可提前消费）━━━"};
  if (!promise.title.empty()) lines.push_back("书名承诺：" + promise.title);
  if (!promise.genre_signal.empty()) lines.push_back("类型信号：" + promise.genre_signal);
  if (!promise.core_conflict.empty()) lines.push_back("核心冲突：" + promise.core_conflict);
  if (!promise.opening_hook.empty() && chapter_number <= kOpeningHookLastChapter) {
    lines.push_back("开篇钩子：" + promise.opening_hook);
  }
  if (!promise.promise_keywords.empty())
    lines.push_back("关键词锚点：" + text::join(promise.promise_keywords, "、"));
  if (chapter_number <= kOpeningPacingLastChapter) {
    lines.push_back(
        "开篇节奏：只加压、揭一角、留代价；不要在前12章彻底平反、彻底解谜或让核心敌人无代价退场。");
  } else {
    lines.push_back("连载节奏：每章推进一个核心变化，其余悬念只推进半步，避免一次性打光主线筹码。");
  }
  // The contrast reminder appears when the title contains "不是" or when a picked keyword contains
  // "无根"; either one is enough.
  bool contrast = promise.title.find("不是") != std::string::npos;
  for (const std::string& keyword : promise.promise_keywords) {
    if (keyword.find("无根") != std::string::npos) contrast = true;
  }
  if (contrast)
    lines.push_back(
        "标题/设定反差必须持续可感：若出现剑、传承或身份翻案，也要服务于更大的反命题。");
  return text::join(lines, "\n");
}

std::string build_narrative_promise_block(const std::string& title, const std::string& premise,
                                          int chapter_number) {
  // The local pointer keeps the lexicon alive while the extraction reads it by reference.
  const auto lexicon = get_narrative_lexicon();
  return render_narrative_promise_block(extract_narrative_promise(title, premise, *lexicon),
                                        chapter_number);
}

}  // namespace vellumor::application::narrative
