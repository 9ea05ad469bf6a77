/*
 * Turns the prose already written for a chapter into what the next beat needs: a draft cut to a
 * bounded length, a reading of how that draft ends, and a transition directive made from that
 * reading. Text enters and leaves as UTF-8 but is scanned as UTF-32, so limits and positions count
 * code points. A long draft is split into an older part, reduced to one line per eventful
 * paragraph, and a recent part kept word for word. The tail state and mood found by the scanners
 * are plain strings that the directive compares with its own tables, so both sides must change
 * together.
 */
#include "application/workflows/beat_continuation.h"

#include <array>
#include <bitset>
#include <cstdint>
#include <string>
#include <vector>

#include "common/text/code_points.h"
#include "common/text/unicode.h"

namespace vellumor::application::workflows {

namespace beat_scan {

using U32 = std::u32string;
using U32View = std::u32string_view;

// The straight quote is listed as both an opening and a closing mark, so scanners that test for
// both must take care which test comes first.
bool is_open_mark(char32_t c) { return c == U'\u201C' || c == U'「' || c == U'『' || c == U'"'; }
bool is_close_mark(char32_t c) { return c == U'\u201D' || c == U'」' || c == U'』' || c == U'"'; }
// The ASCII full stop is not an end mark, so a decimal or a Latin abbreviation does not split a
// sentence.
bool is_end_mark(char32_t c) {
  return c == U'。' || c == U'！' || c == U'？' || c == U'!' || c == U'?' || c == U'…';
}
// Covers the basic ideograph block alone. An ideograph from an extension block ends a name run.
bool is_cjk(char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }
bool is_blank_char(char32_t c) { return text::is_space(c); }

// Returns a copy, so the result outlives the text it was cut from; input of nothing but blanks
// gives an empty string.
U32 trim(U32View s) {
  std::size_t begin = 0;
  std::size_t end = s.size();
  while (begin < end && is_blank_char(s[begin])) ++begin;
  while (end > begin && is_blank_char(s[end - 1])) --end;
  return U32(s.substr(begin, end - begin));
}

bool contains(U32View haystack, U32View needle) { return haystack.find(needle) != U32View::npos; }

bool starts_at(U32View s, std::size_t at, U32View word) {
  // The first code point settles almost every try: compare it before the rest.
  return at < s.size() && !word.empty() && s[at] == word[0] && s.substr(at, word.size()) == word;
}

// Collapses blank runs into one blank; within `limit` it stays; else the last
// `limit` code points (from the end) or the first limit − 1 and "…".
U32 compress(U32View raw, std::size_t limit, bool from_end) {
  const U32 trimmed = trim(raw);
  U32 text;
  bool in_blank = false;
  for (char32_t c : trimmed) {
    if (is_blank_char(c)) {
      if (!in_blank) text.push_back(U' ');
      in_blank = true;
    } else {
      text.push_back(c);
      in_blank = false;
    }
  }
  // The limit applies after blanks are collapsed and must be at least 1, because limit − 1 is
  // unsigned. With limit 72, a text of 80 becomes its first 71 code points plus the ellipsis, 72
  // in all. A cut from the end keeps exactly the limit and adds no sign of the cut.
  if (text.size() <= limit) return text;
  if (from_end) return text.substr(text.size() - limit);
  return text.substr(0, limit - 1) + U"…";
}

// Splits after each run of end marks and drops the marks: 他走了。你好！！ gives 他走了 and 你好. A line break
// does not split, and a closing quote behind the full stop becomes the start of the next piece.
std::vector<U32> split_sentences(U32View raw) {
  const U32 text = trim(raw);
  std::vector<U32> parts;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = pos;
    while (end < text.size() && !is_end_mark(text[end])) ++end;
    while (end < text.size() && is_end_mark(text[end])) ++end;
    U32View part(text.data() + pos, end - pos);
    std::size_t b = 0;
    std::size_t e = part.size();
    // The ellipsis is an end mark but is missing here, so a sentence that trails off keeps it, and
    // an ellipsis standing alone survives as a piece of its own.
    auto strippable = [](char32_t c) {
      return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' || c == U'。' || c == U'！' ||
             c == U'？' || c == U'!' || c == U'?';
    };
    while (b < e && strippable(part[b])) ++b;
    while (e > b && strippable(part[e - 1])) --e;
    // Pieces made of nothing but marks and blanks are dropped, so callers may get an empty list
    // from text that is not empty.
    if (e > b) parts.emplace_back(part.substr(b, e - b));
    pos = end;
  }
  return parts;
}

// Accepts 1 to 80 code points between the marks, all on one line. An empty pair does not count,
// and a line break gives up on this opening mark and moves on to the next one.
bool has_one_line_quotation(U32View s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!is_open_mark(s[i])) continue;
    for (std::size_t k = i + 1; k < s.size() && k - i - 1 <= 80; ++k) {
      if (s[k] == U'\n') break;
      if (k > i + 1 && is_close_mark(s[k])) return true;
    }
  }
  return false;
}

constexpr std::array<U32View, 15> kConflictWords = {U"冲突", U"争执", U"质问", U"拒绝", U"暴露",
                                                    U"揭开", U"发现", U"确认", U"决定", U"选择",
                                                    U"交易", U"追问", U"警告", U"威胁", U"承认"};
// Matched as plain substrings, with no word boundaries: 打 also matches inside 打算. A short entry
// therefore raises the score of more sentences than its meaning suggests.
constexpr std::array<U32View, 38> kActionWords = {
    U"走", U"跑",   U"冲",   U"抓",   U"推",   U"拉",   U"打",   U"踢",   U"跳", U"站",
    U"坐", U"起身", U"倒下", U"转身", U"举起", U"放下", U"握住", U"按住", U"敲", U"摔",
    U"跌", U"躲",   U"闪",   U"挡",   U"拔出", U"刺",   U"劈",   U"砍",   U"射", U"扔",
    U"砸", U"撞",   U"翻",   U"爬",   U"滚",   U"逃",   U"追",   U"拦"};
constexpr std::array<U32View, 11> kChangeWords = {U"意识到", U"明白", U"想起", U"看见",
                                                  U"听见",   U"察觉", U"感觉", U"变得",
                                                  U"开始",   U"终于", U"突然"};

template <std::size_t N>
bool contains_any(U32View s, const std::array<U32View, N>& words) {
  for (U32View word : words) {
    if (contains(s, word)) return true;
  }
  return false;
}

// Each list counts once, however many of its words occur. 他突然拒绝并转身离开 scores 4 for 拒绝, 3 for 转身 and
// 2 for 突然, 9 in all. The ceiling is 11, with a quotation; a short sentence without any hit falls
// to −2.
int event_score(U32View sentence) {
  int score = 0;
  if (has_one_line_quotation(sentence)) score += 2;
  if (contains_any(sentence, kConflictWords)) score += 4;
  if (contains_any(sentence, kActionWords)) score += 3;
  if (contains_any(sentence, kChangeWords)) score += 2;
  if (sentence.size() < 6) score -= 2;
  if (sentence.size() > 90) score -= 1;
  return score;
}

// No entry is the beginning of another, so the order has no effect on the match. If such a pair is
// ever added, the longer word must come first, since word_at stops at the first hit.
constexpr std::array<U32View, 13> kSpeechTail1 = {U"回答", U"嘀咕", U"嘟囔", U"低声", U"沉声",
                                                  U"说",   U"道",   U"喊",   U"叫",   U"问",
                                                  U"吼",   U"笑",   U"叹"};
// Used for a name that comes after a quotation. It has no manner words such as 低声, but it does
// accept 答 by itself.
constexpr std::array<U32View, 7> kSpeechTail3 = {U"回答", U"说", U"道", U"问", U"答", U"喊", U"吼"};

// The length of the first word of `words` found at `at`, or 0.
template <std::size_t N>
std::size_t word_at(U32View s, std::size_t at, const std::array<U32View, N>& words) {
  for (U32View word : words) {
    if (starts_at(s, at, word)) return word.size();
  }
  return 0;
}

// The mark must directly follow the colon. The 2 is the length of both together, so a scan resumes
// inside the quotation.
std::size_t colon_quote_at(U32View s, std::size_t at) {
  if (at + 1 < s.size() && (s[at] == U'：' || s[at] == U':') && is_open_mark(s[at + 1])) return 2;
  return 0;
}

// The code points that can begin what follows a speaker's name (a speech
// verb of either list, a colon): built once, so that a position of plain
// narration costs one bit test.
const std::bitset<0x10000>& speech_heads() {
  // The set spans the first 0x10000 code points. A new verb must begin below that bound, because
  // bitset::set throws beyond it.
  static const std::bitset<0x10000> kHeads = [] {
    std::bitset<0x10000> heads;
    for (U32View word : kSpeechTail1) heads.set(word[0]);
    for (U32View word : kSpeechTail3) heads.set(word[0]);
    heads.set(U'：');
    heads.set(U':');
    return heads;
  }();
  return kHeads;
}

// What follows a name at each position (and one past the end), in one pass
// over the text: bits 0-1 the length of a verb of the first list, bits 2-3
// of the second list, bits 4-5 of a colon and an opening mark (words are at
// most two code points long). The three scans then read this instead of
// comparing every word at every position of every run they try.
constexpr unsigned kVerbShift = 0;
// Each field is two bits wide, so a verb of four code points would spill into its neighbour.
constexpr unsigned kAnswerShift = 2;
constexpr unsigned kColonShift = 4;

std::vector<std::uint8_t> speech_marks(U32View s) {
  // A name may run up to the very end of the text, and the scan then asks what follows at
  // s.size(). The extra zero entry answers that without a bounds test.
  std::vector<std::uint8_t> marks(s.size() + 1, 0);
  const auto& heads = speech_heads();
  for (std::size_t at = 0; at < s.size(); ++at) {
    // The size test must come first, since bitset::test throws for a code point outside the set,
    // such as an emoji.
    if (s[at] >= heads.size() || !heads.test(s[at])) continue;
    // At 说 both verb fields hold 1, giving 1 + 4 = 5. At 回答 both hold 2, giving 2 + 8 = 10. A
    // colon with an opening mark gives 2 << 4 = 32.
    marks[at] = static_cast<std::uint8_t>(word_at(s, at, kSpeechTail1) << kVerbShift |
                                          word_at(s, at, kSpeechTail3) << kAnswerShift |
                                          colon_quote_at(s, at) << kColonShift);
  }
  return marks;
}

// The shortest run of 2 to 6 ideographs at `start` followed by what `follow`
// accepts: {run length, match end}, or {0, 0}.
template <typename Follow>
std::pair<std::size_t, std::size_t> shortest_run(U32View s, std::size_t start, Follow follow) {
  // For 李明说 from 0, length 1 just checks the ideograph, then length 2 finds 说 behind it and the
  // result is {2, 3}. The first code point that is not an ideograph ends the attempt, so a run
  // cannot cross punctuation or blanks.
  for (std::size_t length = 1; length <= 6 && start + length <= s.size(); ++length) {
    if (!is_cjk(s[start + length - 1])) break;
    if (length < 2) continue;
    if (const std::size_t tail = follow(start + length)) return {length, start + length + tail};
  }
  return {0, 0};
}

// Removes one word at most, the first in the list that matches.
U32 strip_suffix_word(U32 text, std::initializer_list<U32View> words) {
  for (U32View word : words) {
    if (text.size() >= word.size() && U32View(text).substr(text.size() - word.size()) == word) {
      return text.substr(0, text.size() - word.size());
    }
  }
  return text;
}

bool ends_with_word(const U32& text, U32View word) {
  return text.size() >= word.size() && U32View(text).substr(text.size() - word.size()) == word;
}

// The colon scan can pick up the verb along with the name: from 李明轻声说 before a colon, 说 goes
// first, then 轻声, leaving 李明. One verb and one manner word are removed here, so a name is not
// eaten away step by step.
U32 normalise_name(U32View candidate) {
  U32 name = trim(candidate);
  static constexpr std::array<U32View, 9> kVerbs = {U"回答", U"嘀咕", U"嘟囔", U"说", U"道",
                                                    U"问",   U"答",   U"喊",   U"叫"};
  static constexpr std::array<U32View, 8> kMannerBeforeVerb = {U"低声", U"沉声", U"轻声", U"冷声",
                                                               U"厉声", U"小声", U"忽然", U"突然"};
  for (U32View verb : kVerbs) {
    if (!ends_with_word(name, verb)) continue;
    name.resize(name.size() - verb.size());
    for (U32View manner : kMannerBeforeVerb) {
      if (ends_with_word(name, manner)) {
        name.resize(name.size() - manner.size());
        break;
      }
    }
    break;
  }
  // Handles candidates from the verb scans, which stop before the verb: 李明轻声 becomes 李明 here. 忽然
  // and 突然 are not in this list and are removed just in front of a verb.
  name = strip_suffix_word(std::move(name), {U"低声", U"沉声", U"轻声", U"冷声", U"厉声", U"小声"});
  return trim(name);
}

// Every shortest run (left to right, without overlap) that `follow` accepts.
template <typename Follow>
void collect_runs(U32View s, Follow follow, std::vector<U32>& found) {
  for (std::size_t pos = 0; pos < s.size();) {
    auto [length, end] = shortest_run(s, pos, follow);
    // A failed start moves on by a single code point, so a name further along a long stretch of
    // narration gets its own try.
    if (length == 0) {
      ++pos;
      continue;
    }
    found.emplace_back(s.substr(pos, length));
    // Resuming behind the verb or mark, not behind the name, keeps the matched tail from becoming
    // part of the next run.
    pos = end;
  }
}

// Runs three scans one after another over the same marks. The result is ordered by scan first and
// by position second, and one speaker can appear several times; the caller normalises and removes
// duplicates.
std::vector<U32> speaker_candidates(U32View s) {
  std::vector<U32> found;
  const std::vector<std::uint8_t> marks = speech_marks(s);
  // The returned readers refer to the local marks, so they must not outlive this function.
  const auto follows = [&marks](unsigned shift) {
    return [&marks, shift](std::size_t at) -> std::size_t { return (marks[at] >> shift) & 3U; };
  };
  // Speech verb after the name.
  collect_runs(s, follows(kVerbShift), found);
  // Colon and an opening mark after the name.
  collect_runs(s, follows(kColonShift), found);
  // A quotation, then the name and a speech verb.
  const auto answer = follows(kAnswerShift);
  for (std::size_t pos = 0; pos < s.size();) {
    std::size_t matched_end = 0;
    if (is_open_mark(s[pos])) {
      // Starting two places on demands at least one code point inside the quotation; the distance
      // test allows at most 80.
      for (std::size_t close = pos + 2; close < s.size() && close - pos - 1 <= 80; ++close) {
        if (!is_close_mark(s[close])) continue;
        // Interior chars are non-closing by construction (first close found).
        std::size_t at = close + 1;
        while (at < s.size() && is_blank_char(s[at])) ++at;
        // Blanks, line breaks included, were skipped before this, so the name may stand on the
        // next line. At the end of the text the run is simply empty and nothing is added.
        auto [length, end] = shortest_run(s, at, answer);
        if (length != 0) {
          found.emplace_back(s.substr(at, length));
          matched_end = end;
        }
        // Just the first closing mark is tried for an opening mark, whether or not a name follows
        // it.
        break;
      }
    }
    // A match jumps past the verb after the name. Without one the scan moves a single step, so a
    // later opening mark is still seen.
    pos = matched_end != 0 ? matched_end : pos + 1;
  }
  return found;
}

// Two line breaks separate paragraphs; a single one stays inside. Empty paragraphs are dropped, so
// the numbers in the recap count those with text.
std::vector<U32> paragraphs_of(U32View text) {
  std::vector<U32> paragraphs;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t next = text.find(U"\n\n", pos);
    if (next == U32View::npos) next = text.size();
    U32 paragraph = trim(text.substr(pos, next - pos));
    if (!paragraph.empty()) paragraphs.push_back(std::move(paragraph));
    // When no separator was left, next equals the size and this step carries pos past it, which
    // ends the loop.
    pos = next + 2;
  }
  return paragraphs;
}

U32 tail_of(U32View text, std::size_t count) {
  return text.size() <= count ? U32(text) : U32(text.substr(text.size() - count));
}

U32 structured_recap(U32View older) {
  if (trim(older).empty()) return U32();
  const std::vector<U32> paragraphs = paragraphs_of(older);
  if (paragraphs.empty()) return U32();
  // Up to three paragraphs are too few to summarise line by line, so the end of the raw text is
  // quoted behind an ellipsis. That result can be one code point longer than the limit.
  if (paragraphs.size() <= 3) return U"…" + tail_of(older, kRecapMaxChars);
  // One line per paragraph that carries an event, or none.
  const auto line_of = [&](std::size_t index) {
    const U32 event = text::to_u32(extract_core_event(text::to_utf8(paragraphs[index])));
    // A paragraph made of nothing but end marks and blanks such as 。。。 has no sentence, hence no
    // event and no line.
    if (event.empty()) return U32();
    const U32 who = text::to_u32(extract_paragraph_participants(text::to_utf8(paragraphs[index])));
    U32 line = U"[段" + text::to_u32(std::to_string(index + 1)) + U"]";
    line += who.empty() ? U32(U" ") : U" " + who + U"：";
    return line + event;
  };
  // A recap over its length keeps only its first and last lines, so once the
  // lines read so far are too long for three or more of them, only the last
  // line of the rest is looked for, from the end: a long chapter's middle is
  // never scanned.
  std::vector<U32> lines;
  std::size_t joined = 0;
  std::size_t index = 0;
  for (; index < paragraphs.size(); ++index) {
    U32 line = line_of(index);
    if (line.empty()) continue;
    // Counts the line break that will join this line to the one before it, so the sum equals the
    // length of the finished recap.
    joined += line.size() + (lines.empty() ? 0 : 1);
    lines.push_back(std::move(line));
    // Three lines are needed because with two there is no middle to leave out. Leaving the loop
    // here keeps index below the paragraph count, which is how the code after it knows the reading
    // stopped early.
    if (joined > kRecapMaxChars && lines.size() > 2) break;
  }
  if (index < paragraphs.size()) {
    // The fallback is the line just read, used when no later paragraph carries an event or the
    // loop stopped at the final paragraph.
    U32 last = lines.back();
    // The decrement is part of the test, so back runs from the last paragraph down to index + 1
    // and does not wrap below zero.
    for (std::size_t back = paragraphs.size(); back-- > index + 1;) {
      U32 line = line_of(back);
      if (line.empty()) continue;
      last = std::move(line);
      break;
    }
    U32 recap = lines.front() + U"\n…\n" + last;
    // A cut drops the front, so the line nearest to the recent prose is the one that survives.
    return recap.size() > kRecapMaxChars ? tail_of(recap, kRecapMaxChars) : recap;
  }
  // Every line was read: the recap is short, or holds at most two lines.
  U32 recap;
  for (std::size_t i = 0; i < lines.size(); ++i) recap += (i ? U"\n" : U"") + lines[i];
  return recap.size() > kRecapMaxChars ? tail_of(recap, kRecapMaxChars) : recap;
}

// Walks back from the closing mark to its opening mark, with 1 to 120 code points between them.
// Another closing mark on the way means the last one has no partner of its own.
bool ends_in_quotation(U32View s) {
  if (s.empty() || !is_close_mark(s.back())) return false;
  const std::size_t last = s.size() - 1;
  for (std::size_t k = last; k-- > 0;) {
    const std::size_t length = last - k - 1;
    if (length > 120) break;
    // The opening test has to come before the closing one: a straight quote passes both, and in
    // the other order text in straight quotes would stop the walk instead of matching.
    if (is_open_mark(s[k]) && length >= 1) return true;
    if (is_close_mark(s[k])) break;
  }
  return false;
}

bool ends_in_colon(U32View s) {
  std::size_t end = s.size();
  // An opening mark after the colon is skipped, so a draft that breaks off just as a speech begins
  // also counts.
  if (end > 0 && is_open_mark(s[end - 1])) --end;
  while (end > 0 && is_blank_char(s[end - 1])) --end;
  return end > 0 && (s[end - 1] == U'：' || s[end - 1] == U':');
}

// The first matching test decides. A quotation that ends in an ellipsis is therefore dialogue, not
// suspense, and time words matter just when nothing at the very end was recognised. The default is
// plain narration.
std::string tail_state_of(U32View tail) {
  const U32 s = trim(tail);
  if (ends_in_quotation(s) || ends_in_colon(s)) return "对话中";
  if (ends_with_word(s, U"……") || ends_with_word(s, U"——") || ends_with_word(s, U"…"))
    return "悬念中";
  static constexpr U32View kActionChars =
      U"走跑冲抓推拉打踢跳站坐起倒转举放握按敲摔跌躲闪挡拔刺劈砍射扔掷砸撞翻爬滚逃追赶拦";
  if (!s.empty()) {
    std::size_t end = s.size();
    // After an aspect particle the verb is one place earlier: 他转身跑了 ends in 了, and 跑 before it
    // gives 动作中.
    if (s[end - 1] == U'了' || s[end - 1] == U'着' || s[end - 1] == U'过') {
      if (end >= 2 && kActionChars.find(s[end - 2]) != U32View::npos) return "动作中";
    }
    if (kActionChars.find(s[end - 1]) != U32View::npos) return "动作中";
  }
  static constexpr std::array<U32View, 11> kTimeWords = {U"后来", U"随后", U"不久", U"片刻",
                                                         U"这时", U"此时", U"翌日", U"次日",
                                                         U"黄昏", U"清晨", U"深夜"};
  // Searches the last 100 code points rather than the whole tail, so an earlier change of scene
  // does not colour the result.
  if (contains_any(U32View(tail_of(s, 100)), kTimeWords)) return "场景转换";
  return "叙述中";
}

struct MoodRow {
  const char* mood;
  std::vector<U32View> words;
};

// Counts how many different words of a row occur, not how often. The comparison is strict, so a
// tie goes to the earlier row: 苦笑 gives 悲伤 one hit and 舒缓 one through 笑, and 悲伤 wins. No hit at
// all gives 日常. Reordering the rows changes results.
std::string mood_of(U32View tail) {
  static const std::vector<MoodRow> kMoods = {
      {"紧张", {U"紧张", U"屏息", U"心跳", U"颤抖", U"冷汗", U"握紧", U"僵住", U"不敢"}},
      {"愤怒", {U"怒", U"愤", U"吼", U"咆哮", U"拍桌", U"攥紧", U"咬牙"}},
      {"悲伤", {U"哭", U"泪", U"哽咽", U"沉默", U"低下头", U"黯然", U"苦笑"}},
      {"悬疑", {U"奇怪", U"不对", U"可疑", U"蹊跷", U"疑问", U"谁", U"为什么", U"难道"}},
      {"舒缓", {U"笑", U"轻松", U"温暖", U"舒适", U"安心", U"释然", U"平静"}},
      {"日常", {U"日常", U"吃饭", U"喝茶", U"散步", U"闲聊", U"笑着", U"点头"}},
  };
  const char* best = "日常";
  int best_hits = 0;
  for (const MoodRow& row : kMoods) {
    int hits = 0;
    for (U32View word : row.words) hits += contains(tail, word) ? 1 : 0;
    if (hits > best_hits) {
      best = row.mood;
      best_hits = hits;
    }
  }
  return best;
}

}  // namespace beat_scan

std::string extract_core_event(std::string_view paragraph) {
  using namespace beat_scan;
  const std::vector<U32> sentences = split_sentences(text::to_u32(paragraph));
  if (sentences.empty()) return "";
  std::size_t best = 0;
  int best_score = 0;
  for (std::size_t i = 0; i < sentences.size(); ++i) {
    int score = event_score(sentences[i]);
    // Place in the paragraph adds to the score: three sentences that score 0 on their own end at
    // 1, 0 and 2, so the last is chosen. A lone sentence gets both bonuses.
    if (i == 0) score += 1;
    if (i + 1 == sentences.size()) score += 2;
    // The first sentence is taken unconditionally, since its score can be negative and would
    // otherwise lose to the starting 0. Later ties keep the earlier sentence.
    if (i == 0 || score > best_score) {
      best = i;
      best_score = score;
    }
  }
  U32 event = sentences[best];
  const U32& last = sentences.back();
  // The closing sentence is added when it was not chosen itself but scores at least 2 without its
  // bonus, so a paragraph's outcome is not lost. The text comparison avoids repeating an identical
  // sentence.
  if (sentences.size() > 1 && best + 1 != sentences.size() && event_score(last) >= 2 &&
      last != event) {
    event += U"；" + last;
  }
  // Cut from the front side, so the chosen event survives and the appended closing sentence is
  // what gets shortened.
  return text::to_utf8(compress(event, 72, false));
}

std::string extract_paragraph_participants(std::string_view paragraph) {
  using namespace beat_scan;
  std::vector<U32> names;
  for (const U32& candidate : speaker_candidates(text::to_u32(paragraph))) {
    U32 name = normalise_name(candidate);
    // Tested after normalising, because removing a verb or manner word can leave a single
    // ideograph or nothing.
    if (name.size() < 2) continue;
    bool seen = false;
    for (const U32& known : names) seen = seen || known == name;
    if (!seen) names.push_back(std::move(name));
  }
  std::string joined;
  // Keeps three names at most, in the order the scans found them.
  for (std::size_t i = 0; i < names.size() && i < 3; ++i)
    joined += (i ? "、" : "") + text::to_utf8(names[i]);
  return joined;
}

BeatTailAnchor extract_beat_tail_anchor(std::string_view prior_draft) {
  using namespace beat_scan;
  const U32 text = trim(text::to_u32(prior_draft));
  // An empty draft gives an anchor with empty fields, which the transition directive answers with
  // its general wording.
  if (text.empty()) return {};
  const U32 tail = tail_of(text, 300);
  BeatTailAnchor anchor;
  const std::vector<U32> sentences = split_sentences(tail);
  if (!sentences.empty()) {
    // The full stop is put back because split_sentences removed the end marks; whatever mark stood
    // there, the joined text shows 。.
    U32 moment = sentences.size() >= 2 ? sentences[sentences.size() - 2] + U"。" + sentences.back()
                                       : sentences.back();
    // Cut from the end, since the next beat has to join on to the final words.
    anchor.last_moment = text::to_utf8(compress(moment, 150, true));
  }
  anchor.tail_state = tail_state_of(tail);
  anchor.mood_tone = mood_of(tail);
  return anchor;
}

std::string format_prior_draft_for_prompt(std::string_view chapter_draft_so_far) {
  using namespace beat_scan;
  const U32 text = trim(text::to_u32(chapter_draft_so_far));
  if (text.empty()) return "";
  // A draft within the limit is passed on whole, without headings.
  if (text.size() <= kMaxPriorDraftChars) return text::to_utf8(text);
  // The two views meet without gap or overlap, and both point into the local text. The recent
  // length must not exceed the draft limit, or this unsigned subtraction would wrap.
  const U32View older(text.data(), text.size() - kRecentBeatsFullChars);
  const U32View recent(text.data() + older.size(), kRecentBeatsFullChars);
  const U32 recap = structured_recap(older);
  // Signed on purpose of the arithmetic: a short older part quoted behind an ellipsis comes back
  // one code point longer, and an unsigned difference would wrap. For 5000 code points reduced to
  // 600 the heading shows 4400 and 600.
  const long omitted = static_cast<long>(older.size()) - static_cast<long>(recap.size());
  return "【📖 本章前段回溯（结构化摘要，" + std::to_string(omitted) + "字→" +
         std::to_string(recap.size()) + "字）】\n" + text::to_utf8(recap) +
         "\n\n【📝 本章近期正文（全文保留，从此处精确衔接）】\n" + text::to_utf8(recent);
}

std::string build_beat_transition_directive(const BeatTailAnchor& anchor, int beat_index,
                                            int total_beats,
                                            std::string_view next_beat_description) {
  // The index counts from 0, so index 2 of 5 is shown as 3/5.
  const std::string position = std::to_string(beat_index + 1) + "/" + std::to_string(total_beats);
  if (anchor.tail_state.empty() && anchor.last_moment.empty()) {
    return "【节拍过渡（第" + position + "节拍）】\n- 从上一节拍的结尾自然过渡\n- 保持叙事流畅";
  }
  std::vector<std::string> lines{"【🔗 节拍过渡参考（第" + position + "节拍）】"};
  struct Suggestion {
    const char* state;
    const char* first;
    // Every row has to fill all three places. A missing one would be a null pointer, and building
    // a line from it is undefined.
    std::array<const char*, 3> options;
  };
  // The state texts must equal those returned by tail_state_of, character for character. A new
  // state without a row here falls back to the general sentence below.
  static const std::array<Suggestion, 5> kSuggestions = {{
      {"对话中",
       "上一节拍停在对白中间。你可以：",
       {"接住这句对白作答或续说，保留它话里的弦外之音与情绪张力",
        "先以叙述者的眼光写一笔人物此刻的内心，再回到对白",
        "等这段对话自然说完，再推动情节往前走"}},
      {"动作中",
       "上一节拍停在一个动作进行中。你可以：",
       {"写出这个动作的完成或它带来的结果", "略过结果，直接从人物的反应写起",
        "写人物的反应：神情、念头或下一步打算"}},
      {"悬念中",
       "上一节拍留下了悬念。你可以：",
       {"守住悬念的张力，用人物的反应把它加深，而不是急着化解", "把悬念暂时搁下，从另一条线索起笔",
        "时机合适时，也可以把它解开"}},
      {"叙述中",
       "上一节拍在叙述中结束。你可以：",
       {"顺着叙述里的情绪惯性往下写", "用一个具体的场面或一段对白打破叙述的节奏",
        "借环境细节或人物的一个动作完成过渡"}},
      {"场景转换",
       "上一节拍有场景/时间转换。你可以：",
       {"用感官细节让新场景先站稳", "直接进入新场景里的对白或动作",
        "时间跳跃本就是正当的写法，不必强行补叙"}},
  }};
  bool matched = false;
  for (const Suggestion& row : kSuggestions) {
    if (anchor.tail_state != row.state) continue;
    lines.emplace_back(row.first);
    for (const char* option : row.options) lines.push_back(std::string("  - ") + option);
    matched = true;
  }
  if (!matched) lines.emplace_back("从上一节拍自然过渡。");
  static const std::array<std::pair<const char*, const char*>, 6> kMoodLines = {{
      {"紧张", "情绪参考：上一节拍紧张，紧张感通常会延续一段时间。"},
      {"愤怒", "情绪参考：上一节拍愤怒，余怒未消是常见的。"},
      {"悲伤", "情绪参考：上一节拍悲伤，悲伤有惯性。"},
      {"悬疑", "情绪参考：上一节拍悬疑，不要急于揭晓。"},
      {"舒缓", "情绪参考：上一节拍舒缓，可以自然过渡。"},
      {"日常", "情绪参考：日常节奏。"},
  }};
  // The keys repeat the moods of mood_of. A mood that is not in the table adds no line, and there
  // is no fallback as there is for the state.
  for (const auto& [mood, line] : kMoodLines) {
    if (anchor.mood_tone == mood) lines.emplace_back(line);
  }
  // The leading ellipsis marks the moment as the end of longer prose.
  if (!anchor.last_moment.empty()) lines.push_back("📍 上一节拍最后画面：……" + anchor.last_moment);
  if (!next_beat_description.empty())
    lines.push_back("📋 本节拍方向：" + text::head(next_beat_description, 80));
  return text::join(lines, "\n");
}

}  // namespace vellumor::application::workflows
