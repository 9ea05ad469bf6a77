/*
 * Keeps what a novel's chapters have established, as beats already told and clues already
 * revealed, and feeds it back into later prompts. A chapter's text goes to the language model with
 * the fact lock and a digest of known items; the answer is parsed, checked against a schema and
 * merged into the novel's state. The state lives in a store row when there is a store, with a
 * cache in front guarded by mu_, and otherwise in the cache alone. Cached states are immutable
 * snapshots, replaced rather than edited. Writes are conditional on the row being unchanged, and a
 * lost race is merged again.
 */
#include "application/chapter_craft/services/memory/memory_engine.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "application/chapter_craft/services/context/context_budget.h"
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

namespace vellumor::application::chapter_craft {

namespace {

using Json = nlohmann::ordered_json;

auto& memory_log() {
  static auto log = logging::get_logger("application.engine.memory");
  return log;
}

constexpr char kProfile[] = "memory_extraction";
// How many times learn() merges and tries to write before it reports that other updates kept
// getting in first.
constexpr int kStoreAttempts = 8;
constexpr char kStoreContended[] =
    "MemoryEngine 持久化失败: "
    "本书的记忆在保存时不断被其他更新改写，本章所学未能保存；请重新生成或保存本章后再试";

// The shape the model's answer must have. It is built once, on first use, and shared by later
// calls. The lists default to empty, so an answer may leave out a kind it found nothing for, but
// an unknown key at the top level is refused.
const schema::Schema& memory_delta_schema() {
  static const schema::Schema kSchema = [] {
    using namespace schema;
    const Schema beat = object(
        "CompletedBeat", {{"beat_id", string()},
                          {"summary", string()},
                          {"chapter", integer()},
                          {"characters_involved", list(string()).default_value(Json::array())}});
    const Schema clue = object("RevealedClue", {{"clue_id", string()},
                                                {"content", string()},
                                                {"revealed_at_chapter", integer()},
                                                {"category", string().default_value("truth")},
                                                {"is_still_valid", boolean().default_value(true)}});
    // A violation carries no chapter of its own; merge_memory_delta stamps the chapter being read
    // onto it.
    const Schema violation =
        object("FactViolation", {{"violation_type", string()},
                                 {"description", string()},
                                 {"severity", string().default_value("warning")},
                                 {"location_hint", string().default_value("")}});
    return object(
               "MemoryDelta",
               {{"completed_beats", list(beat).max_length(50).default_value(Json::array())},
                {"revealed_clues", list(clue).max_length(100).default_value(Json::array())},
                {"fact_violations", list(violation).max_length(20).default_value(Json::array())}})
        .extra(Extra::kForbid);
  }();
  return kSchema;
}

// Missing and null both read as "", and a value that is not a string as its JSON text, so stored
// items of uneven shape still render.
std::string memory_text(const Json& item, const char* key) {
  const auto found = item.find(key);
  if (found == item.end() || found->is_null()) return "";
  return found->is_string() ? found->get<std::string>() : found->dump();
}

// Returns 0 for a missing or non-integer value. merge_items takes that 0 to mean that no chapter
// was given.
int memory_int(const Json& item, const char* key) {
  const auto found = item.find(key);
  return found != item.end() && found->is_number_integer() ? found->get<int>() : 0;
}

// Unlike memory_text, a missing chapter gives "?", so that the reader of a prompt sees "[Ch?]"
// instead of an empty mark.
std::string chapter_or_mark(const Json& item, const char* key) {
  const auto found = item.find(key);
  if (found == item.end() || found->is_null()) return "?";
  return found->is_string() ? found->get<std::string>() : found->dump();
}

// A clue counts as valid unless it says false outright, so items without the flag, or with one
// that is not a boolean, are still shown.
bool clue_is_valid(const Json& clue) {
  const auto found = clue.find("is_still_valid");
  return found == clue.end() || !found->is_boolean() || found->get<bool>();
}

// Categories are free text in the schema, so an unlisted one gets the general label instead of
// failing.
std::string clue_label(const std::string& category) {
  if (category == "truth") return "真相";
  if (category == "relationship") return "关系";
  if (category == "identity") return "身份";
  if (category == "ability") return "能力";
  return "信息";
}

// The last `count` entries, each "- [Ch{n}] " and the first 80 characters.
std::string prompt_summary(const std::vector<const Json*>& items, std::size_t count,
                           const char* chapter_key, const char* text_key) {
  std::vector<std::string> lines;
  // The size is compared before subtracting because these are unsigned: 60 items with a count of
  // 50 start at index 10, while 20 items start at 0 instead of wrapping round.
  const std::size_t first = items.size() > count ? items.size() - count : 0;
  for (std::size_t i = first; i < items.size(); ++i) {
    lines.push_back("- [Ch" + chapter_or_mark(*items[i], chapter_key) + "] " +
                    text::head(memory_text(*items[i], text_key), 80));
  }
  return text::join(lines, "\n");
}

// The heading, the newest `items` whose text stays within `max_tokens` (the
// whole list when it fits, at least the newest one), in stored order, and the
// closing line; empty without items. A long book learns far more than a slot
// can hold, and the newest items are the ones the next chapter builds on, so
// the oldest give way, with a line that says how many.
std::string newest_that_fit(const char* heading, const std::vector<std::string>& items,
                            const char* closing, const char* omitted_kind, int max_tokens) {
  if (items.empty()) return "";
  // Builds the full text with the first `first` items left out. With 10 items and `first` at 3, it
  // notes 3 omitted and lists the last 7, so the estimate also covers the heading, the note and
  // the closing line.
  const auto render = [&](std::size_t first) {
    std::vector<std::string> lines{heading, ""};
    if (first > 0) lines.push_back(fmt::format("   ……（更早的 {} {}从略）", first, omitted_kind));
    lines.insert(lines.end(), items.begin() + static_cast<std::ptrdiff_t>(first), items.end());
    lines.push_back("");
    lines.push_back(closing);
    return text::join(lines, "\n");
  };
  std::string whole = render(0);
  // A limit of zero or less means no limit.
  if (max_tokens <= 0 || estimate_tokens(whole) <= max_tokens) return whole;
  // Grow from the newest end; each step re-estimates only a slot-sized text.
  std::string kept = render(items.size() - 1);
  // Each round adds one older item and stops at the first text that is too long. The starting text
  // with just the newest item is not measured, so that item is kept even when it alone exceeds the
  // limit.
  for (std::size_t first = items.size() - 1; first > 0; --first) {
    std::string wider = render(first - 1);
    if (estimate_tokens(wider) > max_tokens) break;
    kept = std::move(wider);
  }
  return kept;
}

// Appends the items the state does not know yet; returns how many.
int merge_items(Json& stored, const Json& incoming, const char* id_key, const char* text_key,
                const char* chapter_key, int chapter_number) {
  std::set<std::string> known_ids;
  std::set<std::string> known_texts;
  for (const auto& item : stored) {
    const std::string id = memory_text(item, id_key);
    if (!id.empty()) known_ids.insert(id);
    known_texts.insert(memory_text(item, text_key));
  }
  int added = 0;
  // Items are copied because a chapter may be stamped on them; the delta itself must stay as it
  // was, since learn() can merge the same one again on a retry.
  for (Json item : incoming) {
    // An item without a usable chapter belongs to the chapter being read: with chapter 7 being
    // read, a 0 becomes 7. forget_chapter relies on this mark to find it later.
    if (memory_int(item, chapter_key) == 0) item[chapter_key] = chapter_number;
    const std::string id = memory_text(item, id_key);
    if (!id.empty() && known_ids.count(id) != 0) continue;
    // The insert tests and records in one step, so a text that appears twice within the same delta
    // is added once.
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
  // Rebuilds the list without the chapter's items, keeping the order of the rest. That order
  // matters because the prompt digests and newest_that_fit treat the end of the list as the
  // newest.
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

// The JSON stored in the row. The novel id and the last updated chapter are left out because the
// store takes them as separate values.
Json state_document(const MemoryState& state) {
  return Json{{"completed_beats", state.completed_beats},
              {"revealed_clues", state.revealed_clues},
              {"fact_violations_history", state.fact_violations_history}};
}

// A missing key or a value of another type gives an empty list, so callers can loop over the
// result without checking it.
Json list_or_empty(const Json& document, const char* key) {
  const auto found = document.find(key);
  return found != document.end() && found->is_array() ? *found : Json::array();
}

}  // namespace

Json MemoryUpdateResult::to_json() const {
  return Json{{"new_beats", new_beats},
              {"new_clues", new_clues},
              {"violations", violations},
              {"errors", errors}};
}

// Returns one "path: message" line per issue, or an empty list when the answer fits. `validated`
// is written only in that second case, so a caller must look at the problems before using it.
std::vector<std::string> validate_memory_delta(const Json& answer, Json& validated) {
  const schema::Outcome outcome = schema::validate(memory_delta_schema(), answer);
  std::vector<std::string> problems;
  for (const auto& issue : outcome.issues)
    problems.push_back(text::join(issue.loc, "/") + ": " + issue.message);
  if (problems.empty()) validated = outcome.value;
  return problems;
}

// Adds a delta to `state` and counts what was really new, so items already known do not show in
// the result. It does not clear the chapter's earlier items; learned_state does that beforehand.
MemoryUpdateResult merge_memory_delta(MemoryState& state, const Json& delta, int chapter_number) {
  MemoryUpdateResult result;
  result.new_beats = merge_items(state.completed_beats, list_or_empty(delta, "completed_beats"),
                                 "beat_id", "summary", "chapter", chapter_number);
  result.new_clues = merge_items(state.revealed_clues, list_or_empty(delta, "revealed_clues"),
                                 "clue_id", "content", "revealed_at_chapter", chapter_number);
  // Violations are a running history: they are appended without a check for duplicates, and each
  // one counts.
  for (Json violation : list_or_empty(delta, "fact_violations")) {
    violation["chapter"] = chapter_number;
    state.fact_violations_history.push_back(std::move(violation));
    ++result.violations;
  }
  return result;
}

std::string render_completed_beats(const MemoryState& state, int max_tokens) {
  std::vector<std::string> beats;
  beats.reserve(state.completed_beats.size());
  for (const auto& beat : state.completed_beats) {
    beats.push_back("   [第" + chapter_or_mark(beat, "chapter") + "章] " +
                    memory_text(beat, "summary"));
  }
  return newest_that_fit("【已完成节拍（以下事件已经发生过了，禁止在本章重复写一遍）】", beats,
                         "如果你需要'回顾'这些事件，用角色的回忆/一句话带过，不要重新展开写。",
                         "条已完成节拍", max_tokens);
}

// Clues marked as no longer valid are removed before the text is fitted to the limit, so they
// neither use up room nor appear in the count of omitted ones.
std::string render_revealed_clues(const MemoryState& state, int max_tokens) {
  std::vector<std::string> clues;
  for (const auto& clue : state.revealed_clues) {
    if (!clue_is_valid(clue)) continue;
    clues.push_back("   [" + clue_label(memory_text(clue, "category")) + "] [第" +
                    chapter_or_mark(clue, "revealed_at_chapter") + "章] " +
                    memory_text(clue, "content"));
  }
  return newest_that_fit(
      "【截至目前已知的线索（读者和主角已经知道的信息）】", clues,
      "以上信息已经是'已知'的，不要再把它们当作'新发现'来写。你可以在此基础上推进，但不能推翻。",
      "条已知线索", max_tokens);
}

// The bible repository is handed on to the fact lock builder. `gateway` is not owned and must
// outlive the engine; when it is null, the shared prompt gateway is used at the time of rendering.
MemoryEngine::MemoryEngine(std::shared_ptr<domain::LLMService> llm,
                           std::shared_ptr<domain::bible::BibleRepository> bibles,
                           std::shared_ptr<persistence::MemoryEngineStateStore> store,
                           const infrastructure::prompts::PromptGateway* gateway)
    : llm_(std::move(llm)),
      fact_lock_(std::move(bibles)),
      store_(std::move(store)),
      gateway_(gateway) {}

std::string MemoryEngine::build_fact_lock_section(
    const std::string& novel_id, int chapter_number,
    const std::optional<domain::bible::Bible>* bible) const {
  return fact_lock_.build(novel_id, chapter_number, bible);
}

std::string MemoryEngine::get_completed_beats_section(const std::string& novel_id) {
  // The temporary returned by state_of lives until the end of this expression, so the state cannot
  // vanish while it is rendered, even if another thread replaces the cache entry.
  return render_completed_beats(*state_of(novel_id).state);
}

std::string MemoryEngine::get_revealed_clues_section(const std::string& novel_id) {
  return render_revealed_clues(*state_of(novel_id).state);
}

MemoryState MemoryEngine::parse_row(const std::string& novel_id,
                                    const persistence::MemoryEngineRow& row) const {
  MemoryState state;
  state.novel_id = novel_id;
  // Parsing with exceptions turned off gives a discarded value for broken JSON. That is not an
  // object, so an unreadable row reads as a fresh state instead of stopping the chapter.
  const Json document = Json::parse(row.state_json, nullptr, false);
  if (!document.is_object() || document.empty()) return state;
  state.completed_beats = list_or_empty(document, "completed_beats");
  state.revealed_clues = list_or_empty(document, "revealed_clues");
  state.fact_violations_history = list_or_empty(document, "fact_violations_history");
  state.last_updated_chapter = row.last_updated_chapter;
  VLOG_DEBUG(memory_log(), "MemoryEngine 从 DB 加载状态: novel={}, ch={}", novel_id,
             state.last_updated_chapter);
  return state;
}

// Returns the current snapshot of a novel. With a store, the row is loaded on every call and the
// cache saves only the parsing, which is how an update written by another process gets noticed.
MemoryEngine::Cached MemoryEngine::state_of(const std::string& novel_id) {
  if (!store_) {
    std::lock_guard lock(mu_);
    Cached& cached = cache_[novel_id].cached;
    // Without a store the entry made here is the novel's memory itself, so it is created once and
    // then kept.
    if (!cached.state) cached.state = std::make_shared<const MemoryState>(MemoryState{novel_id});
    return cached;
  }
  std::optional<persistence::MemoryEngineRow> row;
  try {
    // The load runs before mu_ is taken, so a slow database does not hold up threads working on
    // other novels.
    row = store_->load(novel_id);
  } catch (const std::exception& error) {
    VLOG_WARN(memory_log(), "MemoryEngine DB 加载失败: {}", text::error_text(error));
    std::lock_guard lock(mu_);
    // When the row cannot be read, the last known state is better than none. With nothing cached,
    // an empty state is returned but not stored, so the next call tries the row again.
    if (const auto found = cache_.find(novel_id); found != cache_.end())
      return found->second.cached;
    return Cached{std::make_shared<const MemoryState>(MemoryState{novel_id}), std::nullopt};
  }
  std::optional<std::string> source;
  if (row) source = memory_row_source(row->state_json, row->last_updated_chapter);
  {
    std::lock_guard lock(mu_);
    if (const auto found = cache_.find(novel_id);
        found != cache_.end() && found->second.cached.source == source) {
      found->second.used = ++uses_;
      return found->second.cached;
    }
  }
  Cached read{
      std::make_shared<const MemoryState>(row ? parse_row(novel_id, *row) : MemoryState{novel_id}),
      std::move(source)};
  std::lock_guard lock(mu_);
  keep_locked(novel_id, read);
  return read;
}

// Stores a snapshot and marks it as the most recently used. The caller must hold mu_. With a
// store, the least recently used entries are then dropped until the cache is back within
// kCachedNovels.
void MemoryEngine::keep_locked(const std::string& novel_id, Cached cached, bool unsaved) {
  Entry& entry = cache_[novel_id];
  entry.cached = std::move(cached);
  entry.used = ++uses_;
  entry.unsaved = unsaved;
  if (!store_) return;  // the cache is the only copy
  while (cache_.size() > kCachedNovels) {
    auto oldest = cache_.end();
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
      // An unsaved entry holds learning that the row lacks, so dropping it would lose that for
      // good. If nothing but unsaved entries is left, the cache is allowed to stay above its
      // limit.
      if (!it->second.unsaved && (oldest == cache_.end() || it->second.used < oldest->second.used))
        oldest = it;
    }
    if (oldest == cache_.end()) return;
    cache_.erase(oldest);
  }
}

// Reads one chapter with the model and learns from the answer. Failures do not leave as
// exceptions: they are added to `errors` in the result, and those before the merge leave the
// memory as it was.
MemoryUpdateResult MemoryEngine::update_from_chapter(const std::string& novel_id,
                                                     int chapter_number, const std::string& content,
                                                     const std::string& outline,
                                                     domain::LLMService* model) {
  MemoryUpdateResult result;
  try {
    // A private copy, since the cached snapshot is const and shared. It serves the prompt alone;
    // learn() starts again from the current state.
    MemoryState state = *state_of(novel_id).state;
    // Without this, a chapter read a second time would find its own earlier items listed as known,
    // and the model could leave them out of its answer although they are about to be dropped.
    forget_chapter(state, chapter_number);
    std::vector<const Json*> beats;
    // These pointers refer into `state`, which must not change again before the summaries below
    // are built.
    for (const auto& beat : state.completed_beats) beats.push_back(&beat);
    std::vector<const Json*> clues;
    for (const auto& clue : state.revealed_clues) {
      if (clue_is_valid(clue)) clues.push_back(&clue);
    }
    const Json variables{
        {"chapter_content", content},
        {"chapter_number", chapter_number},
        {"outline", outline},
        {"fact_lock_text", build_fact_lock_section(novel_id, chapter_number)},
        {"existing_beats_summary", prompt_summary(beats, kPromptBeats, "chapter", "summary")},
        {"existing_clues_summary",
         prompt_summary(clues, kPromptClues, "revealed_at_chapter", "content")}};
    std::optional<domain::Prompt> prompt;
    // Rendering has its own handler so that a template problem is reported as such and the model
    // is not called.
    try {
      const auto& gateway =
          gateway_ != nullptr ? *gateway_ : infrastructure::prompts::get_prompt_gateway();
      prompt =
          gateway.render(infrastructure::prompts::MEMORY_EXTRACTION_CONTRACT(), variables).prompt;
    } catch (const std::exception& error) {
      result.errors.push_back("MemoryEngine 提示词渲染失败: " + text::error_text(error));
      VLOG_WARN(memory_log(), "{}", result.errors.back());
      return result;
    }
    // A model passed by the caller takes precedence over the engine's own. With neither, the
    // exception is caught below and becomes an error in the result.
    domain::LLMService* reader = model != nullptr ? model : llm_.get();
    if (reader == nullptr) throw std::runtime_error("未配置语言模型服务，无法更新记忆");
    const std::string raw =
        reader->generate(*prompt, llm::generation_config_from_profile(kProfile)).content;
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
      // Ten problems are enough to tell what went wrong; a badly formed answer could otherwise
      // flood the result and the log.
      if (problems.size() > 10) problems.resize(10);
      const std::string message = text::join(problems, "; ");
      result.errors.push_back("Contract 校验失败: " + message);
      VLOG_WARN(memory_log(), "MemoryEngine contract validation failed: {}", message);
      return result;
    }
    const MemoryUpdateResult merged = learn(novel_id, chapter_number, delta, result.errors);
    // The counts are copied one by one because learn() has written its errors straight into
    // result.errors; assigning the whole of `merged` would wipe them.
    result.new_beats = merged.new_beats;
    result.new_clues = merged.new_clues;
    result.violations = merged.violations;
    if (result.violations > 0) {
      VLOG_WARN(memory_log(), "检测到 {} 个事实违反 @ ch{}", result.violations, chapter_number);
    }
    VLOG_INFO(memory_log(), "MemoryEngine 更新完成 @ ch{}: +{} beats, +{} clues, {} violations",
              chapter_number, result.new_beats, result.new_clues, result.violations);
  } catch (const std::exception& error) {
    result.errors.push_back(text::error_text(error));
    VLOG_ERROR(memory_log(), "MemoryEngine.update_from_chapter 失败: {}", text::error_text(error));
  }
  return result;
}

// Computes the new state from a base without touching the base, the cache or the store, so learn()
// can repeat it on a newer row. `counts` is overwritten each time and therefore describes the last
// attempt, not a sum.
MemoryState MemoryEngine::learned_state(const MemoryState& from, int chapter_number,
                                        const Json& delta, MemoryUpdateResult& counts) {
  MemoryState state = from;
  // This has to come before the merge: the new items carry the same chapter number and would be
  // removed with the old ones if the order were reversed.
  forget_chapter(state, chapter_number);
  counts = merge_memory_delta(state, delta, chapter_number);
  // Chapters are not always read in order (a chapter read again after an
  // edit, two chapters finishing out of order): the mark stays at the
  // furthest chapter read.
  state.last_updated_chapter = std::max(state.last_updated_chapter, chapter_number);
  return state;
}

// Merges a validated delta into the novel's memory and saves it. The counts are returned even when
// saving fails, and the failure is added to `errors`.
MemoryUpdateResult MemoryEngine::learn(const std::string& novel_id, int chapter_number,
                                       const Json& delta, std::vector<std::string>& errors) {
  MemoryUpdateResult counts;
  if (!store_) {
    VLOG_DEBUG(memory_log(), "MemoryEngine 无 DB 连接，跳过持久化（仅内存模式）");
    // The lock is held from reading the base to replacing it, so two chapters finishing together
    // cannot overwrite each other's learning.
    std::lock_guard lock(mu_);
    Cached& cached = cache_[novel_id].cached;
    const MemoryState base = cached.state ? *cached.state : MemoryState{novel_id};
    cached.state =
        std::make_shared<const MemoryState>(learned_state(base, chapter_number, delta, counts));
    return counts;
  }
  // The model answered seconds after the state was read; meanwhile another
  // update (this process's or the other's) may have stored its own chapter.
  // The answer is merged into the row as it is now and written only while
  // the row is still that one, else merged again into the newer row.
  for (int attempt = 1;; ++attempt) {
    // This load sits outside the inner try: if it throws, nothing is cached and
    // update_from_chapter reports the error.
    const std::optional<persistence::MemoryEngineRow> row = store_->load(novel_id);
    MemoryState base = row ? parse_row(novel_id, *row) : MemoryState{novel_id};
    MemoryState state = learned_state(base, chapter_number, delta, counts);
    std::optional<std::string> source;
    if (row) source = memory_row_source(row->state_json, row->last_updated_chapter);
    const std::string stored = json_text::dump_unescaped(state_document(state));
    bool written = false;
    bool failed = false;
    try {
      // A false result means the row is no longer the one loaded above, and the loop merges again.
      // An exception is a real failure and is not retried.
      written = store_->replace_if_unchanged(novel_id, row, stored, state.last_updated_chapter);
    } catch (const std::exception& error) {
      // The row stays as it was; the cache keeps what the answer taught so
      // this process does not forget it, and the caller hears of the loss.
      errors.push_back("MemoryEngine 持久化失败: " + text::error_text(error));
      VLOG_ERROR(memory_log(), "MemoryEngine 持久化失败: {}", text::error_text(error));
      failed = true;
    }
    if (written) {
      // The row now holds what was just written, so the source must describe that text; with the
      // old source, the next state_of would miss the cache and parse the row again.
      source = memory_row_source(stored, state.last_updated_chapter);
      VLOG_DEBUG(memory_log(), "MemoryEngine 状态已持久化: novel={}, ch={}", novel_id,
                 state.last_updated_chapter);
    } else if (!failed && attempt < kStoreAttempts) {
      continue;
    } else if (!failed) {
      errors.push_back(kStoreContended);
      VLOG_ERROR(memory_log(), "{}", kStoreContended);
    }
    std::lock_guard lock(mu_);
    // When nothing was written, the source still names the row that was loaded. The learned state
    // is therefore served for as long as that row stays the same, and the unsaved mark protects it
    // from being dropped.
    keep_locked(novel_id,
                Cached{std::make_shared<const MemoryState>(std::move(state)), std::move(source)},
                !written);
    return counts;
  }
}

// Forgets a novel in the cache and then in the store. A failed removal is only logged, and since
// the cache entry is already gone, the next read loads the old row again.
void MemoryEngine::reset(const std::string& novel_id) {
  {
    std::lock_guard lock(mu_);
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
  // Holding the snapshot by value keeps it alive for the reference below and makes all the figures
  // come from the same state.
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

}  // namespace vellumor::application::chapter_craft
