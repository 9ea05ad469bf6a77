/*
 * Carries the state at a chapter's end into the start of the next one. extract_bridge reads the
 * chapter's tail with the model, or with word lists when the model cannot be used or fails, and
 * stores the result; get_bridge loads it again and takes the tail text from the chapter itself.
 * The loaded bridge feeds the opening directive, the context summary and check_continuity, whose
 * result decides whether auto_fix_opening rewrites the opening. Model calls go through invoke,
 * which throws, and its callers turn ordinary failures into a fallback. check_beat_continuity
 * works by rules alone, between beats.
 */
#include "application/analysis/chapter_bridge_service.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "application/ai/structured_output.h"
#include "application/chapter_craft/services/beat_bridge.h"
#include "application/workflows/beat_continuation.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "common/text/whole_message.h"
#include "common/time/timestamps.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/book_rows.h"
#include "infrastructure/persistence/repositories/chapter_bridge_store.h"
#include "infrastructure/prompts/registry/prompt_utils.h"

namespace vellumor::application {

namespace {

using Json = nlohmann::ordered_json;

auto& chapter_bridge_log() {
  static auto log = logging::get_logger("application.analysis.chapter_bridge");
  return log;
}

// The model and the heuristic read the last 1500 characters; the bridge itself carries only the
// last 800.
constexpr std::size_t kBridgeTailChars = 1500;
constexpr std::size_t kStoredTailChars = 800;
constexpr std::size_t kDimensionChars = 200;
constexpr std::size_t kHookChars = 100;
constexpr std::size_t kOpeningChars = 500;
constexpr std::size_t kFixChars = 300;
// A shorter rewrite is dropped, since it would replace an opening of up to 400 characters.
constexpr std::size_t kMinRewriteChars = 50;
constexpr double kUnevaluatedScore = 0.7;

const std::vector<std::string> kHookMarkers = {"……", "——", "却", "但是"};
// Order matters: the heuristic takes the first word of this list that occurs, wherever it stands
// in the text.
const std::vector<std::string> kResidueWords = {"愤怒", "不安", "恐惧", "震惊", "悲伤", "紧张",
                                                "释然", "困惑", "期待", "焦虑", "心寒", "绝望"};
const std::vector<std::string> kTimeWords = {"深夜", "凌晨", "清晨", "傍晚", "午后",
                                             "正午", "黄昏", "夜晚", "白天"};
const std::vector<std::string> kPlaceWords = {"茶馆", "街道", "房间", "办公室", "巷子",
                                              "医院", "学校", "老街", "市场"};

// Searches bytes. In valid UTF-8 a whole word can match only at a character's start, so no
// decoding is needed.
bool contains(const std::string& text, const std::string& word) {
  return text.find(word) != std::string::npos;
}

// The word that occurs last in `text` (by its last occurrence), or "".
std::string last_found(const std::string& text, const std::vector<std::string>& words) {
  std::string found;
  std::size_t best = 0;
  bool any = false;
  for (const auto& word : words) {
    const std::size_t at = text.rfind(word);
    if (at == std::string::npos) continue;
    // The flag is needed because 0 is a real position: a word at the very start must count
    // although `best` also begins at 0.
    if (!any || at > best) {
      best = at;
      found = word;
      any = true;
    }
  }
  return found;
}

// A list or object from the model is kept as its JSON text instead of being lost. The cut comes
// after trimming, so outer spaces do not use up the 200 characters.
std::string dimension_text(const Json& data, const char* key) {
  const auto it = data.find(key);
  if (it == data.end() || it->is_null()) return "";
  const std::string value = it->is_string() ? it->get<std::string>() : it->dump();
  return text::head(text::strip(value), kDimensionChars);
}

// A whole number from the model: fractions truncated toward zero, huge values
// held at the int range; 0, null or missing give 5. A text that is not a
// whole number throws (the caller falls back to the heuristic).
int intensity_of(const Json& data) {
  const auto it = data.find("emotional_intensity");
  if (it == data.end() || it->is_null()) return 5;
  double value = 0.0;
  if (it->is_number()) {
    value = it->get<double>();
  } else if (it->is_string()) {
    const std::string raw = text::strip(it->get<std::string>());
    std::size_t used = 0;
    long long parsed = 0;
    try {
      parsed = std::stoll(raw, &used);
    } catch (const std::exception&) {
      throw std::invalid_argument("emotional_intensity is not a whole number: " + raw);
    }
    // stoll stops at the first character it cannot use: for "7/10" it reads 7 and uses 1 of 4
    // characters, so the text is refused rather than read as 7.
    if (used != raw.size())
      throw std::invalid_argument("emotional_intensity is not a whole number: " + raw);
    value = static_cast<double>(parsed);
  } else if (it->is_boolean()) {
    value = it->get<bool>() ? 1.0 : 0.0;
  } else {
    throw std::invalid_argument("emotional_intensity is not a whole number");
  }
  if (!std::isfinite(value))
    throw std::invalid_argument("emotional_intensity is not a whole number");
  // The clamp must precede the cast, because converting a double outside the int range is
  // undefined. 7.9 becomes 7; 0.4 becomes 0 and so falls to the default 5.
  value = std::trunc(value);
  value = std::clamp(value, static_cast<double>(std::numeric_limits<int>::min()),
                     static_cast<double>(std::numeric_limits<int>::max()));
  const int whole = static_cast<int>(value);
  return whole == 0 ? 5 : whole;
}

// Gives nothing when the reply cannot be repaired into JSON or is an array or a bare value, so
// callers can look up members without checking the type again.
std::optional<Json> reply_object(const std::string& reply) {
  auto parsed = ai::parse_and_repair_json(ai::sanitize_llm_output(reply));
  if (!parsed.value || !parsed.value->is_object()) return std::nullopt;
  return *parsed.value;
}

// The form in which the check and fix prompts see a bridge. Empty dimensions leave no line, and
// the intensity appears only beside a residue, as it means nothing alone.
std::string bridge_data_lines(const ChapterBridge& bridge) {
  std::vector<std::string> lines;
  if (!bridge.suspense_hook.empty()) lines.push_back("悬念钩子：" + bridge.suspense_hook);
  if (!bridge.emotional_residue.empty()) {
    lines.push_back("情感余韵：" + bridge.emotional_residue + "（" +
                    std::to_string(bridge.emotional_intensity) + "/10）");
  }
  if (!bridge.scene_state.empty()) lines.push_back("场景状态：" + bridge.scene_state);
  if (!bridge.character_positions.empty())
    lines.push_back("角色位置：" + bridge.character_positions);
  if (!bridge.unfinished_actions.empty())
    lines.push_back("未完成动作：" + bridge.unfinished_actions);
  return text::join(lines, "\n");
}

std::string or_none(const std::string& value, std::size_t limit) {
  return value.empty() ? "(无)" : text::head(value, limit);
}

// Chinese punctuation lies outside this range and therefore ends a run.
bool is_cjk(char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }

// Runs of two to four CJK characters: each run of CJK characters cut into
// non-overlapping pieces of at most four, pieces shorter than two dropped.
std::set<std::u32string> cjk_runs(const std::u32string& text) {
  std::set<std::u32string> runs;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_cjk(text[i])) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    while (i + length < text.size() && length < 4 && is_cjk(text[i + length])) ++length;
    // Six characters in a row give a piece of four and one of two; five give a piece of four, and
    // the single one left is dropped. Pieces are counted from the run's start, so the same word at
    // another offset may be cut differently.
    if (length >= 2) runs.insert(text.substr(i, length));
    i += length;
  }
  return runs;
}

// Wider than the split in extract_bridge_heuristic: an ellipsis or a line break is also a fit
// place to cut an opening.
bool is_sentence_end(char32_t c) {
  return c == U'。' || c == U'！' || c == U'？' || c == U'…' || c == U'\n';
}

}  // namespace

// Tail text and intensity do not count: a bridge with only those gives the prompts nothing to say.
bool ChapterBridge::has_dimensions() const {
  return !suspense_hook.empty() || !emotional_residue.empty() || !scene_state.empty() ||
         !character_positions.empty() || !unfinished_actions.empty();
}

// The keys must match those bridge_from_json reads; a key renamed on one side alone would read
// back as empty.
Json bridge_to_json(const ChapterBridge& bridge) {
  return Json{{"suspense_hook", bridge.suspense_hook},
              {"emotional_residue", bridge.emotional_residue},
              {"emotional_intensity", bridge.emotional_intensity},
              {"scene_state", bridge.scene_state},
              {"character_positions", bridge.character_positions},
              {"unfinished_actions", bridge.unfinished_actions},
              {"tail_text", bridge.tail_text},
              {"chapter_number", bridge.chapter_number},
              {"created_at", bridge.created_at}};
}

// Reads leniently, so that a stored row with gaps still loads: a text member of another type
// becomes empty, and an intensity that is not an integer leaves the field's default.
ChapterBridge bridge_from_json(const nlohmann::json& data, int chapter_number) {
  ChapterBridge bridge;
  const auto text_of = [&data](const char* key) {
    const auto it = data.find(key);
    return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  bridge.suspense_hook = text_of("suspense_hook");
  bridge.emotional_residue = text_of("emotional_residue");
  bridge.scene_state = text_of("scene_state");
  bridge.character_positions = text_of("character_positions");
  bridge.unfinished_actions = text_of("unfinished_actions");
  bridge.tail_text = text_of("tail_text");
  bridge.created_at = text_of("created_at");
  const auto intensity = data.find("emotional_intensity");
  if (intensity != data.end() && intensity->is_number_integer())
    bridge.emotional_intensity = intensity->get<int>();
  const auto number = data.find("chapter_number");
  // The caller's number, under which the row was looked up, fills in when the data holds none.
  bridge.chapter_number =
      number != data.end() && number->is_number_integer() ? number->get<int>() : chapter_number;
  return bridge;
}

// Fills the hook, residue and scene from word lists. Intensity, character positions and unfinished
// actions are left as they were, because no list here can tell them.
void extract_bridge_heuristic(const std::string& tail, ChapterBridge& bridge) {
  const std::string trimmed = text::strip(tail);
  // Sentences of the tail: split at the three sentence ends.
  std::vector<std::string> pieces;
  std::string current;
  std::size_t offset = 0;
  while (offset < trimmed.size()) {
    const std::size_t start = offset;
    const char32_t c = text::decode_next(trimmed, offset);
    if (c == U'。' || c == U'！' || c == U'？') {
      pieces.push_back(current);
      current.clear();
    } else {
      current.append(trimmed, start, offset - start);
    }
  }
  pieces.push_back(current);
  std::vector<std::string> last;
  // Counts pieces before blanks are dropped. A tail that ends with "。" has an empty last piece, so
  // of six sentences only the last four are looked at.
  const std::size_t from = pieces.size() > 5 ? pieces.size() - 5 : 0;
  for (std::size_t i = from; i < pieces.size(); ++i) {
    if (!text::is_blank(pieces[i])) last.push_back(text::strip(pieces[i]));
  }
  // Goes backward, so the hook is the marked sentence nearest the chapter's end.
  for (auto it = last.rbegin(); it != last.rend(); ++it) {
    if (std::any_of(kHookMarkers.begin(), kHookMarkers.end(),
                    [&](const auto& m) { return contains(*it, m); })) {
      bridge.suspense_hook = text::head(*it, kHookChars);
      break;
    }
  }
  // Unlike time and place below, the residue is not the latest word: with "期待" and then "不安" in
  // the text, or the reverse, "不安" wins by its place in the list.
  const std::string last500 = text::tail(trimmed, 500);
  for (const auto& word : kResidueWords) {
    if (contains(last500, word)) {
      bridge.emotional_residue = word;
      break;
    }
  }
  const std::string last400 = text::tail(trimmed, 400);
  // The last mention counts, as the scene may have moved: "清晨" after "深夜" gives "清晨".
  const std::string time = last_found(last400, kTimeWords);
  const std::string place = last_found(last400, kPlaceWords);
  if (!time.empty() && !place.empty()) {
    bridge.scene_state = time + "，" + place;
  } else {
    bridge.scene_state = time.empty() ? place : time;
  }
}

// Returns how many code points belong to the opening, sentence end included. It looks forward from
// 300 first: with an end at index 320 the cut is 321, and no cut goes beyond 400. A text of 300 or
// fewer has nothing ahead, so only the backward search applies.
std::size_t opening_cut_point(const std::u32string& text) {
  const std::size_t t = std::min<std::size_t>(300, text.size());
  for (std::size_t i = t; i < std::min(t + 100, text.size()); ++i) {
    if (is_sentence_end(text[i])) return i + 1;
  }
  // Looks back over at most 99 characters: an end at index 280 gives 281. Without one the cut
  // falls at `t`, in the middle of a sentence.
  for (std::size_t back = 1; back <= 99 && back <= t; ++back) {
    if (is_sentence_end(text[t - back])) return t - back + 1;
  }
  return t;
}

ChapterBridgeService::ChapterBridgeService(std::shared_ptr<domain::LLMService> llm,
                                           persistence::DatabaseConnection* db,
                                           ChapterContinuityPolicy policy,
                                           ports::AutopilotHelperInvokerFactory invokers)
    : llm_(std::move(llm)), db_(db), policy_(policy), invokers_(std::move(invokers)) {
  // The table comes with the schema at database open; nothing to create here.
}

// Null means that no model call is possible: there is no model service, or neither an injected nor
// an installed factory. Callers test this first and take their path without the model. An injected
// factory goes before the installed one.
std::shared_ptr<ports::AutopilotHelperInvoker> ChapterBridgeService::invoker() const {
  if (!llm_) return nullptr;
  const auto factory =
      invokers_ ? invokers_ : chapter_craft::installed_beat_bridge_invoker_factory();
  if (!factory) return nullptr;
  return factory(llm_);
}

// The one way to the model for extraction, check and fix. It throws when no invoker is available
// and lets the helper's errors through, so it is called inside a try block.
std::string ChapterBridgeService::invoke(const std::string& novel_id, int chapter_number,
                                         const char* operation, const char* node_key,
                                         Json variables, int max_tokens, double temperature) const {
  const auto helper = invoker();
  if (!helper) throw std::runtime_error("autopilot helper invoker unavailable");
  ports::AutopilotHelperRequest request;
  request.novel_id = novel_id;
  request.stage = "writing";
  request.operation = operation;
  request.node_key = node_key;
  request.explicit_variables = std::move(variables);
  request.context = {{"novel_id", novel_id}, {"chapter_number", chapter_number}};
  request.metadata = {{"source", "chapter_bridge_service"}};
  request.config = {{"max_tokens", max_tokens}, {"temperature", temperature}};
  return helper->invoke_text(request);
}

ChapterBridge ChapterBridgeService::extract_bridge(const std::string& novel_id, int chapter_number,
                                                   const std::string& content) {
  ChapterBridge bridge;
  bridge.chapter_number = chapter_number;
  // Returns before anything is stored, so an empty chapter does not overwrite a bridge saved
  // earlier.
  if (text::is_blank(content)) return bridge;
  const std::string trimmed = text::strip(content);
  const std::string tail = text::tail(trimmed, kBridgeTailChars);
  bridge.tail_text = text::tail(trimmed, kStoredTailChars);
  bridge.created_at = timestamps::iso_utc_with_offset(
      std::chrono::floor<std::chrono::seconds>(timestamps::Clock::now()));

  // Without a model the heuristic is the normal path and logs no warning; the warning below is for
  // a call that failed.
  const bool with_model = llm_ != nullptr && invoker() != nullptr;
  if (with_model) {
    try {
      const std::string reply =
          invoke(novel_id, chapter_number, "autopilot.bridge.extract", "chapter-bridge-extract",
                 Json{{"chapter_text", tail}}, 512, 0.3);
      if (const auto data = reply_object(reply)) {
        // Read before any dimension is assigned, since it is the value that throws on bad text:
        // the heuristic then starts from a bridge without half of the model's answer.
        const int intensity = intensity_of(*data);
        bridge.suspense_hook = dimension_text(*data, "suspense_hook");
        bridge.emotional_residue = dimension_text(*data, "emotional_residue");
        bridge.emotional_intensity = intensity;
        bridge.scene_state = dimension_text(*data, "scene_state");
        bridge.character_positions = dimension_text(*data, "character_positions");
        bridge.unfinished_actions = dimension_text(*data, "unfinished_actions");
      }
    } catch (const infrastructure::prompts::PromptTemplateUnavailable&) {
      // Leaves before store(), so a missing template is reported to the caller and not hidden
      // behind a heuristic bridge.
      throw;
    } catch (const std::exception& error) {
      VLOG_WARN(chapter_bridge_log(), "LLM 桥段提取失败（降级启发式）ch={}: {}", chapter_number,
                text::error_text(error));
      extract_bridge_heuristic(tail, bridge);
    }
  } else {
    extract_bridge_heuristic(tail, bridge);
  }
  // The returned bridge keeps its tail text, because store() clears it on a copy.
  store(novel_id, bridge);
  VLOG_INFO(chapter_bridge_log(), "桥段提取完成 ch={} hook={} emotion={}", chapter_number,
            or_none(bridge.suspense_hook, 30), or_none(bridge.emotional_residue, 20));
  return bridge;
}

// Saving is best effort: without a database it does nothing, and an error is logged while the
// caller still gets its bridge.
void ChapterBridgeService::store(const std::string& novel_id, const ChapterBridge& bridge) {
  if (!db_) return;
  try {
    // The tail is the chapter's own text, which its row holds: stored here
    // as well it was most of the bridge's bytes (800 of a chapter's 1,000 字).
    ChapterBridge stored = bridge;
    // An empty tail is also the sign by which get_bridge knows to take it from the chapter.
    stored.tail_text.clear();
    // Waits for the writer, so that the next chapter's context reads it.
    persistence::ChapterBridgeStore(*db_).save(novel_id, bridge.chapter_number,
                                               bridge_to_json(stored).dump(), bridge.created_at);
  } catch (const std::exception& error) {
    VLOG_WARN(chapter_bridge_log(), "桥段持久化失败 novel={} ch={}: {}", novel_id,
              bridge.chapter_number, text::error_text(error));
  }
}

// A missing row, broken JSON and a database error all give nullopt, so callers treat an unreadable
// bridge like an absent one; only the debug log tells them apart.
std::optional<ChapterBridge> ChapterBridgeService::get_bridge(const std::string& novel_id,
                                                              int chapter_number) {
  if (!db_) return std::nullopt;
  try {
    persistence::ChapterBridgeStore bridges(*db_);
    const auto row = bridges.find(novel_id, chapter_number);
    if (!row) return std::nullopt;
    const auto data = nlohmann::json::parse((*row)["bridge_data"].get<std::string>());
    if (!data.is_object()) throw std::runtime_error("bridge_data is not a JSON object");
    ChapterBridge bridge = bridge_from_json(data, chapter_number);
    // A row that does hold a tail keeps it. Otherwise the tail is cut the same way as in
    // extract_bridge, from the chapter's present text, so later edits show in it.
    if (bridge.tail_text.empty()) {
      // The tail is the chapter's own text, which the bridge does not store.
      if (const auto content = persistence::chapter_content(*db_, novel_id, chapter_number)) {
        bridge.tail_text = text::tail(text::strip(*content), kStoredTailChars);
      }
    }
    return bridge;
  } catch (const std::exception& error) {
    VLOG_DEBUG(chapter_bridge_log(), "桥段读取失败 novel={} ch={}: {}", novel_id, chapter_number,
               text::error_text(error));
    return std::nullopt;
  }
}

std::optional<ChapterBridge> ChapterBridgeService::get_prev_chapter_bridge(
    const std::string& novel_id, int chapter_number) {
  // The first chapter has no predecessor, so the database is not asked.
  if (chapter_number <= 1) return std::nullopt;
  return get_bridge(novel_id, chapter_number - 1);
}

// Writes the bridge as advice for the next chapter's prompt: each dimension present becomes a
// label, a hint and an empty line. A bridge without dimensions gives an empty text, so no bare
// heading reaches the prompt.
std::string ChapterBridgeService::build_opening_directive(
    const std::optional<ChapterBridge>& bridge) const {
  if (!bridge || !bridge->has_dimensions()) return "";
  std::vector<std::string> lines = {
      "【前章桥段（参考信息，非强制约束）】",
      "上一章（第 " + std::to_string(bridge->chapter_number) + " 章）结束时：", ""};
  const auto add = [&lines](const std::string& label, const std::string& advice) {
    lines.push_back(label);
    lines.push_back("  " + advice);
    lines.push_back("");
  };
  if (!bridge->suspense_hook.empty()) {
    add("悬念：" + bridge->suspense_hook,
        "如果合适，可以呼应此悬念；也可以加深谜团、或从其他视角侧面映射。");
  }
  if (!bridge->emotional_residue.empty()) {
    const int level = bridge->emotional_intensity;
    // 7 and above reads as strong, 4 to 6 as medium, below 4 as weak; the default 5 is medium.
    const std::string strength = level >= 7 ? "强烈" : level >= 4 ? "中等" : "微弱";
    add("情感余韵：" + bridge->emotional_residue + "（" + strength + "，" + std::to_string(level) +
            "/10）",
        "情绪有惯性，但也会冷却——你可以延续，也可以让时间冲淡它。");
  }
  if (!bridge->scene_state.empty()) {
    add("场景：" + bridge->scene_state,
        "如果你在同一场景继续，这些信息有帮助。但场景切换（如'第二天清晨'）完全合法。");
  }
  if (!bridge->character_positions.empty()) {
    add("角色位置：" + bridge->character_positions,
        "如果继续同一视角，保持位置一致。视角切换时，这些仅供参考。");
  }
  if (!bridge->unfinished_actions.empty()) {
    add("未完成：" + bridge->unfinished_actions,
        "你可以选择延续此动作，也可以暂且搁置、从另一条线开篇。");
  }
  lines.push_back("━━━ 衔接建议 ━━━");
  lines.push_back(
      "你可以在前三句内建立与前章的连接（情绪/画面/悬念），也可以用时间跳跃或视角切换开篇。");
  lines.push_back("两种写法都是好的小说技法——选择最适合当前叙事节奏的方式。");
  return text::join(lines, "\n");
}

// The short form for a context block: one line with the facts and no advice, or an empty text when
// no dimension is filled.
std::string ChapterBridgeService::build_bridge_summary_for_context(
    const std::optional<ChapterBridge>& bridge) const {
  if (!bridge) return "";
  std::vector<std::string> items;
  if (!bridge->suspense_hook.empty()) items.push_back("悬念：" + bridge->suspense_hook);
  if (!bridge->emotional_residue.empty()) {
    items.push_back("情绪：" + bridge->emotional_residue + "（" +
                    std::to_string(bridge->emotional_intensity) + "/10）");
  }
  if (!bridge->scene_state.empty()) items.push_back("场景：" + bridge->scene_state);
  if (!bridge->character_positions.empty())
    items.push_back("角色位置：" + bridge->character_positions);
  if (!bridge->unfinished_actions.empty()) items.push_back("未完成：" + bridge->unfinished_actions);
  if (items.empty()) return "";
  return "【前章桥段】第" + std::to_string(bridge->chapter_number) + "章末：" +
         text::join(items, "；");
}

// Asks the model how well the opening follows the previous bridge. It throws no ordinary error: a
// failed call or an unusable reply becomes a neutral result marked as not evaluated.
ContinuityCheckResult ChapterBridgeService::check_continuity(
    const std::string& novel_id, int chapter_number, const std::string& content,
    const std::optional<ChapterBridge>& prev_bridge) {
  ContinuityCheckResult result;
  // With no earlier bridge, no text or no model there is nothing to hold against the chapter, so
  // it passes with the full score.
  if (!prev_bridge || text::is_blank(content) || !llm_ || !invoker()) {
    result.score = 1.0;
    return result;
  }
  try {
    const std::string reply =
        invoke(novel_id, chapter_number, "autopilot.bridge.check", "chapter-bridge-check",
               Json{{"bridge_data", bridge_data_lines(*prev_bridge)},
                    {"chapter_opening", text::head(text::strip(content), kOpeningChars)}},
               256, 0.3);
    const auto data = reply_object(reply);
    if (!data) throw std::runtime_error("reply holds no JSON object");
    // A reply without a numeric score keeps this value, and its issues and suggested fix are still
    // read.
    double score = kUnevaluatedScore;
    if (const auto it = data->find("score"); it != data->end() && it->is_number())
      score = it->get<double>();
    if (!std::isfinite(score)) score = kUnevaluatedScore;
    // A score outside the range is held at its edge: 8 counts as 1.0.
    result.score = std::clamp(score, 0.0, 1.0);
    if (const auto it = data->find("issues"); it != data->end() && it->is_array()) {
      for (const auto& issue : *it) {
        const std::string line = issue.is_string() ? issue.get<std::string>() : issue.dump();
        if (!text::is_blank(line)) result.issues.push_back(text::strip(line));
      }
    }
    if (const auto it = data->find("suggested_fix"); it != data->end() && it->is_string()) {
      result.suggested_fix = text::head(text::strip(it->get<std::string>()), kFixChars);
    }
    return result;
  } catch (const std::exception& error) {
    VLOG_WARN(chapter_bridge_log(), "衔接度自检失败 ch={}: {}", chapter_number,
              text::error_text(error));
    ContinuityCheckResult unevaluated;
    // The flag lets a caller tell this 0.7 from a 0.7 the model gave.
    unevaluated.score = kUnevaluatedScore;
    unevaluated.evaluated = false;
    return unevaluated;
  }
}

// Rewrites only the opening and joins the rest back unchanged. When no fix is wanted, no model is
// at hand, the reply is too short or the call fails, the chapter comes back as it was given.
std::string ChapterBridgeService::auto_fix_opening(const std::string& novel_id, int chapter_number,
                                                   const std::string& content,
                                                   const std::optional<ChapterBridge>& prev_bridge,
                                                   const ContinuityCheckResult& result,
                                                   int /*max_rounds*/) {
  // One rewrite per call: a second check would cost another model call for a
  // score the caller already decided on.
  if (!should_auto_fix_opening(result) || !llm_ || !invoker()) return content;
  try {
    // The cut is counted in code points, so it cannot split a UTF-8 character. Both parts come
    // from the trimmed text, so a fixed chapter loses its outer spaces.
    const std::u32string text32 = text::to_u32(text::strip(content));
    const std::size_t cut = opening_cut_point(text32);
    const std::string head = text::to_utf8(std::u32string_view(text32).substr(0, cut));
    const std::string rest = text::to_utf8(std::u32string_view(text32).substr(cut));
    // The prompt needs some complaint to work on, so a general one stands in when the check named
    // none.
    const std::string issues =
        result.issues.empty() ? "首段与前章衔接不紧密" : text::join(result.issues, "；");
    const std::string reply =
        invoke(novel_id, chapter_number, "autopilot.bridge.fix", "chapter-bridge-fix",
               Json{{"bridge_data", prev_bridge ? bridge_data_lines(*prev_bridge) : ""},
                    {"issues", issues},
                    {"original_opening", head}},
               512, 0.4);
    const std::string rewritten = text::strip(reply);
    // Measured after trimming and in code points, not bytes: 20 Chinese characters are 60 bytes
    // but still too few.
    if (text::code_point_length(rewritten) < kMinRewriteChars) return content;
    return rewritten + rest;
  } catch (const std::exception& error) {
    VLOG_WARN(chapter_bridge_log(), "首段衔接修整失败 ch={}: {}", chapter_number,
              text::error_text(error));
    return content;
  }
}

// Scores the join of two beats by subtracting from 1.0, without a model call. The previous beat's
// ending decides which rules apply, and each rule that fails also adds a sentence to the joined
// issues.
std::pair<double, std::string> ChapterBridgeService::check_beat_continuity(
    const std::string& /*novel_id*/, int /*chapter_number*/, int /*beat_index*/,
    const std::string& prior_beat_text, const std::string& new_beat_text) const {
  if (prior_beat_text.empty() || new_beat_text.empty()) return {1.0, ""};
  const auto anchor = workflows::extract_beat_tail_anchor(prior_beat_text);
  const std::string head = text::head(text::strip(new_beat_text), 200);
  const std::string head100 = text::head(head, 100);
  const std::string head80 = text::head(head, 80);
  double score = 1.0;
  std::vector<std::string> issues;
  // An opening quotation mark of one of four kinds within the first 100 characters counts as going
  // on with the dialogue.
  if (anchor.tail_state == "对话中") {
    const bool answered = contains(head100, "“") || contains(head100, "\"") ||
                          contains(head100, "「") || contains(head100, "『");
    if (!answered) {
      score -= 0.3;
      issues.push_back("前节拍停在对白中，但新节拍没有回应/延续对话");
    }
  }
  static const std::vector<std::pair<std::string, std::vector<std::string>>> kBreaks = {
      {"紧张", {"轻松", "笑", "悠闲", "放松"}},
      {"愤怒", {"平静", "微笑", "冷静"}},
      {"悲伤", {"开心", "兴奋", "雀跃"}}};
  for (const auto& [mood, words] : kBreaks) {
    // One mood costs 0.2 at most: the search stops at the first listed word it finds, even when
    // several occur.
    if (anchor.mood_tone != mood) continue;
    for (const auto& word : words) {
      if (contains(head80, word)) {
        score -= 0.2;
        issues.push_back("情绪惯性断裂：前节拍" + mood + "，新节拍突然" + word);
        break;
      }
    }
  }
  if ((anchor.tail_state == "叙述中" || anchor.tail_state == "场景转换") &&
      !anchor.last_moment.empty()) {
    // Shared runs of characters stand in for shared names and places. Runs match only as whole
    // pieces, so this is a rough sign and costs the least.
    const auto before = cjk_runs(text::to_u32(anchor.last_moment));
    const auto after = cjk_runs(text::to_u32(head100));
    const bool shared = std::any_of(before.begin(), before.end(),
                                    [&](const auto& run) { return after.count(run); });
    // With fewer than two distinct runs in the last moment there is too little to compare, and the
    // rule stays silent.
    if (!shared && before.size() >= 2) {
      score -= 0.15;
      issues.push_back("新节拍开头与前节拍尾没有共享实体，可能场景突转");
    }
  }
  // The dialogue and narration rules exclude each other, so the lowest sums are 1.0 - 0.3 - 0.2 =
  // 0.5 after dialogue and 1.0 - 0.2 - 0.15 = 0.65 after narration.
  return {std::clamp(score, 0.0, 1.0), text::join(issues, "；")};
}

// Reads the bridge saved for this very chapter, not its predecessor's. The service gets no model
// because get_bridge needs only the database; intensity, character positions and tail text are not
// passed on.
std::optional<ports::ChapterBridgeFields> StoredChapterBridgeReader::bridge_after(
    const std::string& novel_id, int chapter_number) {
  ChapterBridgeService service(nullptr, &db_);
  const auto bridge = service.get_bridge(novel_id, chapter_number);
  if (!bridge) return std::nullopt;
  return ports::ChapterBridgeFields{bridge->suspense_hook, bridge->emotional_residue,
                                    bridge->scene_state, bridge->unfinished_actions};
}

}  // namespace vellumor::application
