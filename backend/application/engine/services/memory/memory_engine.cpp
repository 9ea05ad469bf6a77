/*
 * Keeps a memory per novel of finished beats, revealed clues and fact violations, and renders it
 * as prompt text. An update copies the current state, asks a language model what a chapter adds,
 * validates and merges the answer, then saves and caches the new state. Cached states are shared
 * as pointers to const, so a change is made on a copy that then replaces the entry as a whole.
 * Readers and updates both get their state from state_of, which trusts the cache only while its
 * source text matches the stored row. mu_ is held for cache access, not during database or model
 * calls.
 */
#include "application/engine/services/memory/memory_engine.h"

#include <set>

#include <fmt/format.h>

#include "common/json/json_text.h"
#include "common/schema/schema.h"
#include "common/schema/validation.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "common/text/whole_message.h"
#include "domain/ports/llm_service.h"
#include "infrastructure/llm/generation_profiles.h"
#include "infrastructure/llm_json/llm_json_parse.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/repositories/memory_engine_state_store.h"
#include "infrastructure/prompts/gateway/prompt_contract.h"
#include "infrastructure/prompts/gateway/prompt_gateway.h"

namespace vellumor::application::engine {

namespace {

using Json = nlohmann::ordered_json;

auto& memory_log() {
  static auto log = logging::get_logger("application.engine.memory");
  return log;
}

constexpr char kProfile[] = "memory_extraction";

// The shape a model answer must have, built once on first use. The three lists take at most 50,
// 100 and 20 entries and default to empty; extra keys are forbidden on the outer object only.
const schema::Schema& memory_delta_schema() {
  static const schema::Schema kSchema = [] {
    using namespace schema;
    const Schema beat = object("CompletedBeat", {{"beat_id", string()},
                                                 {"summary", string()},
                                                 {"chapter", integer()},
                                                 {"characters_involved", list(string()).default_value(Json::array())}});
    const Schema clue = object("RevealedClue", {{"clue_id", string()},
                                                {"content", string()},
                                                {"revealed_at_chapter", integer()},
                                                {"category", string().default_value("truth")},
                                                {"is_still_valid", boolean().default_value(true)}});
    const Schema violation = object("FactViolation", {{"violation_type", string()},
                                                      {"description", string()},
                                                      {"severity", string().default_value("warning")},
                                                      {"location_hint", string().default_value("")}});
    return object("MemoryDelta",
                  {{"completed_beats", list(beat).max_length(50).default_value(Json::array())},
                   {"revealed_clues", list(clue).max_length(100).default_value(Json::array())},
                   {"fact_violations", list(violation).max_length(20).default_value(Json::array())}})
        .extra(Extra::kForbid);
  }();
  return kSchema;
}

// Missing and null read as empty. A value that is not a string comes back as its JSON text, so a
// stored id 7 and an incoming "7" compare equal.
std::string memory_text(const Json& item, const char* key) {
  const auto found = item.find(key);
  if (found == item.end() || found->is_null()) return "";
  return found->is_string() ? found->get<std::string>() : found->dump();
}

// Zero stands for "no usable chapter": a missing key, the string "3" and the fraction 3.0 all give
// 0, which merge_items takes as a cue to fill in the chapter.
int memory_int(const Json& item, const char* key) {
  const auto found = item.find(key);
  return found != item.end() && found->is_number_integer() ? found->get<int>() : 0;
}

std::string chapter_or_mark(const Json& item, const char* key) {
  const auto found = item.find(key);
  if (found == item.end() || found->is_null()) return "?";
  return found->is_string() ? found->get<std::string>() : found->dump();
}

bool clue_is_valid(const Json& clue) {
  const auto found = clue.find("is_still_valid");
  return found == clue.end() || !found->is_boolean() || found->get<bool>();
}

std::string clue_label(const std::string& category) {
  if (category == "truth") return "真相";
  if (category == "relationship") return "关系";
  if (category == "identity") return "身份";
  if (category == "ability") return "能力";
  return "信息";
}

// The last `count` entries, each "- [Ch{n}] " and the first 80 characters.
std::string prompt_summary(const std::vector<const Json*>& items, std::size_t count, const char* chapter_key,
                           const char* text_key) {
  std::vector<std::string> lines;
  // The comparison guards the subtraction, because the sizes are unsigned and 3 - 10 would wrap
  // around. With 25 items and a count of 10 the loop starts at index 15.
  const std::size_t first = items.size() > count ? items.size() - count : 0;
  for (std::size_t i = first; i < items.size(); ++i) {
    lines.push_back("- [Ch" + chapter_or_mark(*items[i], chapter_key) + "] " + text::head(memory_text(*items[i], text_key), 80));
  }
  return text::join(lines, "\n");
}

// Appends the items the state does not know yet; returns how many.
int merge_items(Json& stored, const Json& incoming, const char* id_key, const char* text_key, const char* chapter_key,
                int chapter_number) {
  // An item is dropped when its non-empty id is already stored or its text is already known. With
  // b1 "A" stored, the incoming b1 "B", b2 "A" and b3 "C" add only b3, so the result is 1.
  std::set<std::string> known_ids;
  std::set<std::string> known_texts;
  for (const auto& item : stored) {
    const std::string id = memory_text(item, id_key);
    if (!id.empty()) known_ids.insert(id);
    known_texts.insert(memory_text(item, text_key));
  }
  int added = 0;
  for (Json item : incoming) {
    // A chapter number given by the answer is kept; only a missing, non-integer or zero one
    // becomes the chapter being read. forget_chapter later selects items by this recorded number.
    if (memory_int(item, chapter_key) == 0) item[chapter_key] = chapter_number;
    const std::string id = memory_text(item, id_key);
    if (!id.empty() && known_ids.count(id) != 0) continue;
    // insert both tests and records the text, so a repeat within the same answer is dropped too.
    // The id test has to come first: otherwise the text of an item refused for its id would be
    // recorded and would block a later item that carries it under a new id.
    if (!known_texts.insert(memory_text(item, text_key)).second) continue;
    stored.push_back(std::move(item));
    ++added;
  }
  return added;
}

// Drops what an earlier reading of chapter `chapter_number` taught: the
// chapter is read again because its stored text changed, and the memory
// follows the text the author kept, not every version of it.
void forget_chapter(MemoryState& state, int chapter_number) {
  // Moves the entries to keep into a new array, so nothing is erased during the iteration. Items
  // without an integer chapter read as 0 and stay when a chapter from 1 on is forgotten. The
  // violation history is not touched.
  const auto erase_from = [chapter_number](Json& items, const char* chapter_key) {
    Json kept = Json::array();
    for (auto& item : items) {
      if (memory_int(item, chapter_key) != chapter_number) kept.push_back(std::move(item));
    }
    items = std::move(kept);
  };
  erase_from(state.completed_beats, "chapter");
  erase_from(state.revealed_clues, "revealed_at_chapter");
}

// What identifies a stored row: its chapter and its text.
std::string memory_row_source(const std::string& state_json, int last_updated_chapter) {
  return std::to_string(last_updated_chapter) + '\n' + state_json;
}

Json state_document(const MemoryState& state) {
  return Json{{"completed_beats", state.completed_beats},
              {"revealed_clues", state.revealed_clues},
              {"fact_violations_history", state.fact_violations_history}};
}

Json list_or_empty(const Json& document, const char* key) {
  const auto found = document.find(key);
  return found != document.end() && found->is_array() ? *found : Json::array();
}

}  // namespace

Json MemoryUpdateResult::to_json() const {
  return Json{{"new_beats", new_beats}, {"new_clues", new_clues}, {"violations", violations}, {"errors", errors}};
}

// `validated` is written only when there are no problems, so a caller must not use it after a
// non-empty result. Each problem is the path of the faulty value, joined with slashes, and its
// message.
std::vector<std::string> validate_memory_delta(const Json& answer, Json& validated) {
  const schema::Outcome outcome = schema::validate(memory_delta_schema(), answer);
  std::vector<std::string> problems;
  for (const auto& issue : outcome.issues) problems.push_back(text::join(issue.loc, "/") + ": " + issue.message);
  if (problems.empty()) validated = outcome.value;
  return problems;
}

// Changes only the state passed in, with no lock or storage. Violations are appended without the
// duplicate check that beats and clues go through, and their chapter is always overwritten with
// the one being read. The counts are of entries really added: five clues of which two are known
// give new_clues 3.
MemoryUpdateResult merge_memory_delta(MemoryState& state, const Json& delta, int chapter_number) {
  MemoryUpdateResult result;
  result.new_beats =
      merge_items(state.completed_beats, list_or_empty(delta, "completed_beats"), "beat_id", "summary", "chapter", chapter_number);
  result.new_clues = merge_items(state.revealed_clues, list_or_empty(delta, "revealed_clues"), "clue_id", "content",
                                 "revealed_at_chapter", chapter_number);
  for (Json violation : list_or_empty(delta, "fact_violations")) {
    violation["chapter"] = chapter_number;
    state.fact_violations_history.push_back(std::move(violation));
    ++result.violations;
  }
  return result;
}

std::string render_completed_beats(const MemoryState& state) {
  if (state.completed_beats.empty()) return "";
  std::vector<std::string> lines{"【已完成节拍（以下事件已经发生过了，禁止在本章重复写一遍）】", ""};
  for (const auto& beat : state.completed_beats) {
    lines.push_back("   [第" + chapter_or_mark(beat, "chapter") + "章] " + memory_text(beat, "summary"));
  }
  lines.push_back("");
  lines.push_back("如果你需要'回顾'这些事件，用角色的回忆/一句话带过，不要重新展开写。");
  return text::join(lines, "\n");
}

std::string render_revealed_clues(const MemoryState& state) {
  std::vector<std::string> clues;
  for (const auto& clue : state.revealed_clues) {
    if (!clue_is_valid(clue)) continue;
    clues.push_back("   [" + clue_label(memory_text(clue, "category")) + "] [第" +
                    chapter_or_mark(clue, "revealed_at_chapter") + "章] " + memory_text(clue, "content"));
  }
  // Tested after the filter, so a list that holds only invalid clues gives no heading either.
  if (clues.empty()) return "";
  std::vector<std::string> lines{"【截至目前已知的线索（读者和主角已经知道的信息）】", ""};
  lines.insert(lines.end(), clues.begin(), clues.end());
  lines.push_back("");
  lines.push_back("以上信息已经是'已知'的，不要再把它们当作'新发现'来写。你可以在此基础上推进，但不能推翻。");
  return text::join(lines, "\n");
}

// Without a store the state lives in the cache only, without a gateway the shared one is used, and
// without a model each update must bring its own. The gateway is a plain pointer the engine does
// not own, so it has to outlive the engine.
MemoryEngine::MemoryEngine(std::shared_ptr<domain::LLMService> llm,
                           std::shared_ptr<domain::bible::BibleRepository> bibles,
                           std::shared_ptr<persistence::MemoryEngineStateStore> store,
                           const infrastructure::prompts::PromptGateway* gateway)
    : llm_(std::move(llm)), fact_lock_(std::move(bibles)), store_(std::move(store)), gateway_(gateway) {}

std::string MemoryEngine::build_fact_lock_section(const std::string& novel_id, int chapter_number,
                                                  const std::optional<domain::bible::Bible>* bible) const {
  return fact_lock_.build(novel_id, chapter_number, bible);
}

std::string MemoryEngine::get_completed_beats_section(const std::string& novel_id) {
  return render_completed_beats(*state_of(novel_id).state);
}

std::string MemoryEngine::get_revealed_clues_section(const std::string& novel_id) {
  return render_revealed_clues(*state_of(novel_id).state);
}

MemoryState MemoryEngine::parse_row(const std::string& novel_id, const persistence::MemoryEngineRow& row) const {
  MemoryState state;
  state.novel_id = novel_id;
  // Parsing with exceptions off gives a discarded value for broken text. That is not an object, so
  // the state comes back blank, with last_updated_chapter left at its default.
  const Json document = Json::parse(row.state_json, nullptr, false);
  if (!document.is_object() || document.empty()) return state;
  state.completed_beats = list_or_empty(document, "completed_beats");
  state.revealed_clues = list_or_empty(document, "revealed_clues");
  state.fact_violations_history = list_or_empty(document, "fact_violations_history");
  state.last_updated_chapter = row.last_updated_chapter;
  VLOG_DEBUG(memory_log(), "MemoryEngine 从 DB 加载状态: novel={}, ch={}", novel_id, state.last_updated_chapter);
  return state;
}

// With a store the row is loaded on each call, so a row changed by another process is noticed; the
// cache saves the parsing, not the load. Without a store the cache entry is the only copy and is
// created blank on first use.
MemoryEngine::Cached MemoryEngine::state_of(const std::string& novel_id) {
  if (!store_) {
    std::lock_guard lock(mu_);
    Cached& cached = cache_[novel_id];
    if (!cached.state) cached.state = std::make_shared<const MemoryState>(MemoryState{novel_id});
    return cached;
  }
  std::optional<persistence::MemoryEngineRow> row;
  try {
    row = store_->load(novel_id);
  } catch (const std::exception& error) {
    VLOG_WARN(memory_log(), "MemoryEngine DB 加载失败: {}", text::error_text(error));
    std::lock_guard lock(mu_);
    // When the load fails, the last cached state still serves. If there is none, a blank state is
    // returned without being cached.
    if (const auto found = cache_.find(novel_id); found != cache_.end()) return found->second;
    return Cached{std::make_shared<const MemoryState>(MemoryState{novel_id}), std::nullopt};
  }
  std::optional<std::string> source;
  if (row) source = memory_row_source(row->state_json, row->last_updated_chapter);
  {
    std::lock_guard lock(mu_);
    // Two absent sources also compare equal, so a novel without a row keeps its cached state.
    // After a failed save the cache holds a newer state beside the old row's source, and that
    // state stays in use until the row changes.
    if (const auto found = cache_.find(novel_id); found != cache_.end() && found->second.source == source) {
      return found->second;
    }
  }
  Cached read{std::make_shared<const MemoryState>(row ? parse_row(novel_id, *row) : MemoryState{novel_id}),
              std::move(source)};
  std::lock_guard lock(mu_);
  cache_[novel_id] = read;
  return read;
}

// Standard exceptions do not leave this method; they end up as entries in `errors`. A return
// before the cache is written discards the working copy, so a failed rendering, parse or
// validation leaves the memory as it was, including what forget_chapter had removed from the copy.
MemoryUpdateResult MemoryEngine::update_from_chapter(const std::string& novel_id, int chapter_number,
                                                     const std::string& content, const std::string& outline,
                                                     domain::LLMService* model) {
  MemoryUpdateResult result;
  try {
    const Cached before = state_of(novel_id);
    MemoryState state = *before.state;
    // Has to come before the summaries and the merge: otherwise the prompt would list this
    // chapter's earlier beats as known, and the merge would refuse them as duplicates.
    forget_chapter(state, chapter_number);
    // These pointers look into `state` and hold only until the merge appends to its lists, since
    // growth can move the entries. The summaries below are their last use.
    std::vector<const Json*> beats;
    for (const auto& beat : state.completed_beats) beats.push_back(&beat);
    std::vector<const Json*> clues;
    for (const auto& clue : state.revealed_clues) {
      if (clue_is_valid(clue)) clues.push_back(&clue);
    }
    const Json variables{{"chapter_content", content},
                         {"chapter_number", chapter_number},
                         {"outline", outline},
                         {"fact_lock_text", build_fact_lock_section(novel_id, chapter_number)},
                         {"existing_beats_summary", prompt_summary(beats, kPromptBeats, "chapter", "summary")},
                         {"existing_clues_summary", prompt_summary(clues, kPromptClues, "revealed_at_chapter", "content")}};
    std::optional<domain::Prompt> prompt;
    try {
      const auto& gateway = gateway_ != nullptr ? *gateway_ : infrastructure::prompts::get_prompt_gateway();
      prompt = gateway.render(infrastructure::prompts::MEMORY_EXTRACTION_CONTRACT(), variables).prompt;
    } catch (const std::exception& error) {
      result.errors.push_back("MemoryEngine 提示词渲染失败: " + text::error_text(error));
      VLOG_WARN(memory_log(), "{}", result.errors.back());
      return result;
    }
    domain::LLMService* reader = model != nullptr ? model : llm_.get();
    if (reader == nullptr) throw std::runtime_error("未配置语言模型服务，无法更新记忆");
    const std::string raw = reader->generate(*prompt, llm::generation_config_from_profile(kProfile)).content;
    const auto parsed = llm_json::parse_llm_json_to_dict(raw);
    if (!parsed.value) {
      result.errors.insert(result.errors.end(), parsed.errors.begin(), parsed.errors.end());
      VLOG_WARN(memory_log(), "MemoryEngine LLM JSON 解析失败: {}, raw response (first 200): {}",
                text::join(parsed.errors, "; "), text::head(raw, 200));
      return result;
    }
    Json delta;
    auto problems = validate_memory_delta(*parsed.value, delta);
    if (!problems.empty()) {
      if (problems.size() > 10) problems.resize(10);
      const std::string message = text::join(problems, "; ");
      result.errors.push_back("Contract 校验失败: " + message);
      VLOG_WARN(memory_log(), "MemoryEngine contract validation failed: {}", message);
      return result;
    }
    MemoryUpdateResult merged = merge_memory_delta(state, delta, chapter_number);
    result.new_beats = merged.new_beats;
    result.new_clues = merged.new_clues;
    result.violations = merged.violations;
    if (result.violations > 0) {
      VLOG_WARN(memory_log(), "检测到 {} 个事实违反 @ ch{}", result.violations, chapter_number);
    }
    state.last_updated_chapter = chapter_number;
    // A failed store keeps what the answer taught in this process while the
    // row stays the one the state was read from.
    std::optional<std::string> source = before.source;
    if (store_) {
      try {
        const std::string stored = json_text::dump_unescaped(state_document(state));
        store_->save(novel_id, stored, chapter_number);
        // Made from the very text and chapter that were saved, so when the next load returns the
        // same row, state_of finds a match and skips the parsing.
        source = memory_row_source(stored, chapter_number);
        VLOG_DEBUG(memory_log(), "MemoryEngine 状态已持久化: novel={}, ch={}", novel_id, chapter_number);
      } catch (const std::exception& error) {
        // The row stays as it was; the cache keeps what the answer taught so
        // this process does not forget it, and the caller hears of the loss.
        result.errors.push_back("MemoryEngine 持久化失败: " + text::error_text(error));
        VLOG_ERROR(memory_log(), "MemoryEngine 持久化失败: {}", text::error_text(error));
      }
    } else {
      VLOG_DEBUG(memory_log(), "MemoryEngine 无 DB 连接，跳过持久化（仅内存模式）");
    }
    {
      std::lock_guard lock(mu_);
      // Readers that hold the earlier pointer keep an unchanged state. `state` is moved from here
      // and must not be read afterwards; the log below uses `result`.
      cache_[novel_id] = Cached{std::make_shared<const MemoryState>(std::move(state)), std::move(source)};
    }
    VLOG_INFO(memory_log(), "MemoryEngine 更新完成 @ ch{}: +{} beats, +{} clues, {} violations", chapter_number,
              result.new_beats, result.new_clues, result.violations);
  } catch (const std::exception& error) {
    result.errors.push_back(text::error_text(error));
    VLOG_ERROR(memory_log(), "MemoryEngine.update_from_chapter 失败: {}", text::error_text(error));
  }
  return result;
}

void MemoryEngine::reset(const std::string& novel_id) {
  {
    std::lock_guard lock(mu_);
    // Goes before the row is removed. A failed removal is only logged, and the next state_of then
    // reads the old row again.
    cache_.erase(novel_id);
  }
  if (!store_) return;
  try {
    store_->remove(novel_id);
    VLOG_INFO(memory_log(), "MemoryEngine 状态已重置: novel={}", novel_id);
  } catch (const std::exception& error) {
    VLOG_WARN(memory_log(), "MemoryEngine 状态重置失败: {}", text::error_text(error));
  }
}

Json MemoryEngine::get_state_summary(const std::string& novel_id) {
  // `held` keeps the shared state alive for the reference below. Of five clues with one marked
  // false, total_clues is 5 and valid_clues is 4.
  const Cached held = state_of(novel_id);
  const MemoryState& state = *held.state;
  int valid = 0;
  for (const auto& clue : state.revealed_clues) valid += clue_is_valid(clue) ? 1 : 0;
  return Json{{"novel_id", novel_id},
              {"last_updated_chapter", state.last_updated_chapter},
              {"total_beats", state.completed_beats.size()},
              {"total_clues", state.revealed_clues.size()},
              {"valid_clues", valid},
              {"total_violations", state.fact_violations_history.size()}};
}

}  // namespace vellumor::application::engine
