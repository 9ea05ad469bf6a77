/*
 * Generates a novel's bible from its premise in three ways: a run streamed to a client as events,
 * a background job that records its failures in a store, and a plain call that only logs them. The
 * streamed run is a Run object: it reads the novel, makes sure a bible record exists, goes through
 * the selected stages and ends with the knowledge step. Stages hand their results on through the
 * store, so a stage started alone builds on what earlier runs left there. Two exception types
 * outside std::exception end a run early: ClientGone when an event cannot be delivered,
 * WorldbuildingStopped when the later stages must not start.
 */
#include "application/bible/bible_generation_run.h"

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "application/ai/model_failure.h"
#include "application/ai/stage_trace.h"
#include "application/ai/waiting_heartbeat.h"
#include "application/bible/auto_bible_generator.h"
#include "application/bible/bible_service.h"
#include "application/bible/generation_failure_store.h"
#include "application/knowledge/auto_knowledge_generator.h"
#include "application/novels/length_tiers.h"
#include "application/planning/plan_language.h"
#include "application/world/worldbuilding_contract.h"
#include "common/text/regex.h"
#include "common/text/unicode.h"
#include "common/text/whole_message.h"
#include "domain/bible/bible.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/sqlite_error.h"

namespace vellumor::application {

namespace {

using nlohmann::ordered_json;

auto bible_generation_run_log() { return logging::get_logger("bible.generation"); }

// What the author reads about a failed step: a full disk or a damaged file
// as the write routes say it (what to do about it), the model failure in
// Chinese, or the step's own Chinese text; never a provider's body or a
// parser's text.
std::string bible_failure_text(const std::exception& error) {
  // The storage check comes first, so an error that both checks would recognise is reported as a
  // storage problem.
  if (const auto storage = persistence::storage_failure_message(error)) return *storage;
  if (const auto failure = classify_model_failure(error)) return failure->message;
  // The test looks at the first byte: "生" starts with 0xE7 in UTF-8 and passes, while "stoi"
  // starts with 0x73 and is replaced by the general sentence. The cast matters where char is
  // signed, because 0xE7 would be negative there and fail the comparison. A Chinese message that
  // opens with an ASCII letter is replaced too, so word new refusals with a Chinese character
  // first.
  const std::string text = error.what();
  // Our own refusals are written in Chinese; anything else is a raw text.
  const bool worded = !text.empty() && static_cast<unsigned char>(text.front()) >= 0x80;
  return worded ? scrub_secrets(text) : std::string("生成过程中出现内部错误，详情已写入日志");
}

// The failure of a stage that stored part of its answer before it failed:
// the cause in the author's words and what was kept ("已保存的 2 个角色：甲、乙"),
// so that the author is not told that nothing was kept. `names` are what
// was stored, in order.
[[noreturn]] void fail_with_kept(const std::exception& error, const std::vector<std::string>& names,
                                 const char* what) {
  // Eight names at most are spelled out: nine stored items give eight names and " 等", while the
  // count in the sentence below still says 9.
  std::string listed;
  for (std::size_t i = 0; i < names.size() && i < 8; ++i) listed += (i ? "、" : "") + names[i];
  if (names.size() > 8) listed += " 等";
  const std::string kept = fmt::format(
      "。此前已解析完整的 {} 个{}已保存：{}（可在设定集中修改或删除）", names.size(), what, listed);
  // A model failure is rethrown as a ModelFailureError with the longer message, so that code which
  // tells failures apart by type still sees a model failure.
  if (auto failure = classify_model_failure(error)) {
    failure->message += kept;
    throw ModelFailureError(std::move(*failure));
  }
  // execute() passes this text through bible_failure_text again, whose last check keeps it whole
  // only if it opens with a non-ASCII byte; the cause therefore stands in front of the kept names.
  throw vellumor::text::RuntimeError(bible_failure_text(error) + kept);
}

// What the author does when a step's answer is mostly not Chinese.
constexpr const char* kNotChineseAdvice = "；请在「模型设置」中换用能写中文的模型后重新生成本步";

// The autopilot refuses prose that is mostly not Chinese; the setup guide's steps hold their
// answers to the same rule, so that an English world is never shown as 已生成 beside a book that
// then cannot be written.
void refuse_unless_chinese(const ordered_json& answer, std::string_view what) {
  // The warning is empty when the answer passes. The thrown text is the warning followed by the
  // advice, and it reaches the author through bible_failure_text.
  if (const auto warning = plan_language_warning(answer, what)) {
    throw vellumor::text::RuntimeError(*warning + kNotChineseAdvice);
  }
}

// Ends the run: the client has gone.
struct ClientGone {};

// A failure that reaches the client without a failure-store entry.
struct WorldbuildingStopped {
  // Must already be fit for the author: execute() puts a prefix before it and sends it without
  // scrubbing it again.
  std::string message;
};

const std::map<std::string, std::string>& dimension_labels() {
  static const std::map<std::string, std::string> kLabels = {{"core_rules", "核心法则"},
                                                             {"geography", "地理生态"},
                                                             {"society", "社会结构"},
                                                             {"culture", "历史文化"},
                                                             {"daily_life", "沉浸感细节"}};
  return kLabels;
}

// A key outside the five known dimensions is shown as it stands, so an unexpected dimension still
// gets a progress message.
std::string dimension_label(const std::string& key) {
  const auto found = dimension_labels().find(key);
  return found == dimension_labels().end() ? key : found->second;
}

// Looks the label up in the worldbuilding contract; an unknown dimension, an unknown field or an
// empty label falls back to the field key.
std::string field_label(const std::string& dimension, const std::string& field) {
  const auto& contract = world::get_worldbuilding_contract();
  for (const auto& entry : contract.dimensions) {
    if (entry.key != dimension) continue;
    for (const auto& [key, label] : entry.fields) {
      if (key == field && !label.empty()) return label;
    }
  }
  return field;
}

// Reads a value of model output without throwing on its type: a missing or null value gives "", a
// number such as 3 gives "3", and an array or object gives its JSON text. A `map` that is not an
// object also gives "", since find() then returns end().
std::string field_text(const ordered_json& map, const char* key) {
  const auto found = map.find(key);
  if (found == map.end() || found->is_null()) return "";
  return found->is_string() ? found->get<std::string>() : found->dump();
}

// The state of one streamed run. The accumulated worldbuilding is not reset between calls, so an
// object serves a single execute(). It keeps references to the dependencies and the emitter, which
// must outlive it.
class Run {
 public:
  Run(const BibleGenerationDeps& deps, std::string novel_id, std::string stage,
      const BibleEventEmitter& emit)
      : deps_(deps), novel_id_(std::move(novel_id)), stage_(std::move(stage)), emit_(emit) {}

  void execute();

 private:
  void send(const char* event, ordered_json payload) {
    // The lock is held during the emitter call, so a heartbeat cannot cut into an event being
    // written. The mutex is not recursive: an emitter must not call back into send().
    std::lock_guard lock(send_mu_);
    // ClientGone does not derive from std::exception, so the handlers that log a failed save and
    // carry on do not swallow it.
    if (!emit_(event, payload)) throw ClientGone{};
  }
  // Beats "等待模型响应" until the step's first piece arrives (arrived()).
  // A page that went away is found by the step's own next send.
  WaitingHeartbeat waiting_for(const char* step) {
    // The callback captures `this` and the bare `step` pointer, so the heartbeat must end before
    // the Run does and `step` should be a string literal. The emitter's answer is ignored here
    // instead of being turned into an exception on the heartbeat's thread.
    return WaitingHeartbeat(kWaitingHeartbeatInterval, [this, step] {
      std::lock_guard lock(send_mu_);
      emit_("heartbeat", ordered_json{{"message", kWaitingForModelText}, {"stage", step}});
    });
  }
  void phase(const std::string& name, const std::string& message) {
    send("phase", ordered_json{{"phase", name}, {"message", message}});
  }
  void data(ordered_json payload) { send("data", std::move(payload)); }

  void worldbuilding_block();
  void characters_block();
  void locations_block();
  void knowledge_step();
  void save_dimension(const std::string& key);

  const BibleGenerationDeps& deps_;
  std::string novel_id_;
  std::string stage_;
  const BibleEventEmitter& emit_;
  std::mutex send_mu_;  // the heartbeat sends from a thread of its own
  NovelDTO novel_;
  std::string premise_;
  // Dimension key to field key to value, as parsed so far, for example {"geography": {"climate":
  // "..."}}. Later values for the same field overwrite earlier ones.
  ordered_json accumulated_ = ordered_json::object();
  // The content of each dimension at its last successful save; save_dimension() compares against
  // it to skip writes that would change nothing.
  ordered_json snapshots_ = ordered_json::object();
};

// Failures before the first stage are sent to the client without an entry in the failure store;
// failures inside a stage or the knowledge step are recorded as well, except WorldbuildingStopped.
void Run::execute() {
  // The run's model calls each get a trace of their own; they take the book
  // and the stage from this one.
  const llm::TraceScope run_trace(
      llm::TraceContext::create(ai::stage_trace(novel_id_, "world.bible.generate")));
  phase("init", "正在准备生成环境...");
  // Drops the failure of an earlier run, so that it is not taken for one of this run.
  bible_generation_state::clear(novel_id_);
  try {
    const auto novel = deps_.read_novel(novel_id_);
    if (!novel) {
      send("error", ordered_json{{"message", "小说不存在，无法生成 Bible"}});
      return;
    }
    novel_ = *novel;
  } catch (const std::exception& e) {
    send("error", ordered_json{{"message", "获取小说信息失败: " + scrub_secrets(e.what())}});
    return;
  }
  premise_ = generation_premise(novel_);
  BibleService& bible = deps_.generator.bible_service();
  try {
    // A lookup that throws is treated like a missing bible: it is logged and creation is tried.
    // Only a failed creation ends the run.
    bool exists = false;
    try {
      exists = bible.get_bible_by_novel(novel_id_).has_value();
    } catch (const std::exception& e) {
      VLOG_WARN(bible_generation_run_log(), "Bible lookup for {} failed: {}", novel_id_, e.what());
    }
    if (!exists) bible.create_bible(domain::bible::bible_id_for_novel(novel_id_), novel_id_);
  } catch (const std::exception& e) {
    send("error", ordered_json{{"message", "创建 Bible 记录失败: " + scrub_secrets(e.what())}});
    return;
  }

  // The blocks run in this order because locations read the stored characters and both read the
  // stored worldbuilding. A stage name that matches none of them goes straight to the knowledge
  // step, which follows every stage.
  try {
    if (stage_ == "all" || stage_ == "worldbuilding") worldbuilding_block();
    if (stage_ == "all" || stage_ == "characters") characters_block();
    if (stage_ == "all" || stage_ == "locations") locations_block();
    knowledge_step();
  } catch (const WorldbuildingStopped& stopped) {
    send("error",
         ordered_json{{"message", "世界观生成未完成，已停止后续流程：" + stopped.message}});
  } catch (const ClientGone&) {
    throw;
  } catch (const std::exception& e) {
    VLOG_ERROR(bible_generation_run_log(), "Bible generation stream for {} failed: {}", novel_id_,
               scrub_secrets(e.what()));
    const std::string message = bible_failure_text(e);
    // Recorded before it is sent: send() throws when the client has gone, and the failure would
    // then be missing from the store.
    bible_generation_state::record_failure(novel_id_, stage_, message);
    send("error", ordered_json{{"message", "生成失败：" + message}});
  }
}

// Writes one dimension if it has content that differs from its last save. A failed write is logged
// and leaves the snapshot as it was, so the closing pass of worldbuilding_block() tries that
// dimension again.
void Run::save_dimension(const std::string& key) {
  // contains() is asked first because operator[] would insert a null entry for a missing key.
  if (!accumulated_.contains(key) || accumulated_[key].empty()) return;
  if (snapshots_.contains(key) && snapshots_[key] == accumulated_[key]) return;
  try {
    deps_.generator.save_worldbuilding(novel_id_, ordered_json{{key, accumulated_[key]}});
    snapshots_[key] = accumulated_[key];
  } catch (const std::exception& e) {
    VLOG_WARN(bible_generation_run_log(), "saving worldbuilding dimension {} failed: {}", key,
              e.what());
  }
}

// Makes two model calls, the style convention first and then the five dimensions. Either failure
// ends the run before characters are started, but by different routes: the style failure is an
// ordinary exception and gets recorded, the worldbuilding failure travels as WorldbuildingStopped.
void Run::worldbuilding_block() {
  phase("worldbuilding", "AI 正在构建世界观（5维度框架）...");
  phase("worldbuilding_style", "正在生成文风公约...");
  std::string style;
  try {
    std::string chunks;
    // Lives inside the try block, so the style heartbeat has ended before the one for the
    // worldbuilding call is created.
    WaitingHeartbeat waiting = waiting_for("worldbuilding_style");
    deps_.generator.stream_style(premise_, novel_.target_chapters, [&](const ordered_json& item) {
      waiting.arrived();
      if (item["type"] == "chunk") {
        const std::string text = field_text(item, "text");
        if (text.empty()) return;
        chunks += text;
        data(ordered_json{{"type", "style_chunk"}, {"chunk", text}});
      } else if (item["type"] == "done" && !field_text(item, "style").empty()) {
        // The final text replaces the joined chunks when there is one; if "done" carries no style,
        // the chunks stand as the result.
        chunks = field_text(item, "style");
      }
    });
    style = text::strip(chunks);
  } catch (const ClientGone&) {
    throw;
  } catch (const std::exception& e) {
    VLOG_ERROR(bible_generation_run_log(), "style convention for {} failed: {}", novel_id_,
               scrub_secrets(e.what()));
    // The Chinese prefix comes first so that the first-byte test in bible_failure_text does not
    // replace the whole message with the general sentence.
    throw vellumor::text::RuntimeError("文风公约生成失败，已停止后续 Bible 流程：" +
                                       bible_failure_text(e));
  }
  // Shown now, stored only once the worldbuilding of the same step has
  // passed its contract: a step whose answer failed leaves nothing behind
  // that would make it look done.
  if (!style.empty()) data(ordered_json{{"type", "style"}, {"content", style}});

  phase("worldbuilding_streaming", "AI 正在一次性构建五维联动世界观（流式输出）...");
  // Dimension and field pairs whose progress message has been sent. A field that arrives twice
  // updates its value and sends its data again, but is not announced again.
  std::set<std::pair<std::string, std::string>> announced;
  try {
    WaitingHeartbeat waiting = waiting_for("worldbuilding");
    deps_.generator.stream_worldbuilding_full(
        premise_, novel_.target_chapters, [&](const ordered_json& item) {
          waiting.arrived();
          const std::string type = field_text(item, "type");
          const std::string key = field_text(item, "key");
          if (type == "chunk") {
            const std::string text = field_text(item, "text");
            if (!text.empty()) data(ordered_json{{"type", "worldbuilding_chunk"}, {"chunk", text}});
          } else if (type == "dimension_start" && !key.empty()) {
            phase("worldbuilding_" + key, dimension_label(key) + " 生成中...");
          } else if (type == "field") {
            const std::string field = field_text(item, "field");
            const std::string value = field_text(item, "value");
            if (key.empty() || field.empty() || value.empty()) return;
            if (announced.insert({key, field}).second) {
              phase("worldbuilding_" + key,
                    dimension_label(key) + " · " + field_label(key, field) + " 已解析");
            }
            accumulated_[key][field] = value;
            data(ordered_json{{"type", "worldbuilding_field"},
                              {"dimension", key},
                              {"field", field},
                              {"value", value}});
            // Blocks the thread that runs this callback, so 25 fields add half a second to the
            // step.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          } else if (type == "dimension") {
            const ordered_json content = item.value("content", ordered_json::object());
            if (content.empty()) return;
            // Merged field by field: a value in the complete dimension replaces the streamed one,
            // and a streamed field absent from it is kept. The event below therefore carries the
            // merged content, not the raw item.
            for (const auto& [field, value] : content.items()) accumulated_[key][field] = value;
            phase("worldbuilding_" + key, dimension_label(key) + " 已就绪");
            data(ordered_json{{"type", "worldbuilding_dimension"},
                              {"dimension", key},
                              {"label", dimension_label(key)},
                              {"content", accumulated_[key]}});
            // Stored as soon as the dimension is complete, so it is kept even if the stream breaks
            // off in a later one.
            save_dimension(key);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          } else if (type == "done") {
            // The closing item fills in fields that had no event of their own. They are not sent
            // to the client here; the save pass after the stream stores them.
            const ordered_json worldbuilding = item.value("worldbuilding", ordered_json::object());
            for (const auto& [dimension, fields] : worldbuilding.items()) {
              // Skips anything that is not an object, because items() on an array would yield
              // positions as field names.
              if (!fields.is_object() || fields.empty()) continue;
              for (const auto& [field, value] : fields.items())
                accumulated_[dimension][field] = value;
            }
          }
        });
  } catch (const ClientGone&) {
    throw;
  } catch (const std::exception& e) {
    VLOG_ERROR(bible_generation_run_log(), "worldbuilding stream for {} failed: {}", novel_id_,
               scrub_secrets(e.what()));
    throw WorldbuildingStopped{bible_failure_text(e)};
  }
  // Style and worldbuilding are judged together, and before the style is stored.
  if (const auto warning =
          plan_language_warning(ordered_json{{"style", style}, {"worldbuilding", accumulated_}},
                                "生成的文风公约与世界观")) {
    throw WorldbuildingStopped{*warning + kNotChineseAdvice};
  }
  // Catches up on what the stream did not save: a dimension unchanged since its own save is
  // skipped, while one that gained a field from "done" is written again. save_dimension() adds no
  // keys to accumulated_, which is being iterated here.
  for (const auto& [key, fields] : accumulated_.items()) save_dimension(key);
  if (!style.empty()) {
    try {
      // The note id is fixed per novel: "n7" gives "n7-style-1". A failure to store it is logged
      // and does not fail the stage.
      deps_.generator.bible_service().add_style_note(novel_id_, novel_id_ + "-style-1", "文风公约",
                                                     style);
    } catch (const std::exception& e) {
      VLOG_WARN(bible_generation_run_log(), "style convention for {} not stored: {}", novel_id_,
                e.what());
    }
  }
  phase("worldbuilding_done", "世界观生成完成！");
}

// Shows, stores and remembers each character as it arrives, then builds triples from the stored
// ones. The contract and language checks come last, so a refused answer fails the step while the
// characters already stored remain.
void Run::characters_block() {
  phase("characters", "AI 正在生成主要角色...");
  const ordered_json slices = deps_.generator.load_worldbuilding(novel_id_);
  // Stored id and generated content, in order of arrival. An entry is added only after
  // add_character() has returned, so triples are not built for a character the store refused.
  std::vector<std::pair<std::string, ordered_json>> saved;
  // Counts every character that arrived, stored or not. The closing message shows this number, so
  // it can be higher than the number stored.
  int parsed = 0;
  std::vector<std::string> kept_names;
  WaitingHeartbeat waiting = waiting_for("characters");
  try {
    deps_.generator.stream_generate_characters(
        premise_, novel_.target_chapters, slices, [&](const ordered_json& item) {
          waiting.arrived();
          const std::string type = field_text(item, "type");
          if (type == "chunk") {
            data(ordered_json{{"type", "character_chunk"}, {"chunk", field_text(item, "text")}});
          } else if (type == "character") {
            // `item` is const, so operator[] cannot add a missing key: a "character" item must
            // carry both "index" and "content".
            const std::size_t index = item["index"].get<std::size_t>();
            const ordered_json& content = item["content"];
            ++parsed;
            const std::string name = field_text(content, "name");
            phase("character_" + std::to_string(index),
                  "正在生成角色：" + (name.empty() ? "..." : name) + "...");
            data(ordered_json{{"type", "character"}, {"index", index}, {"content", content}});
            // A character that cannot be stored is logged and the stream goes on, so one refused
            // entry does not cost the author the rest.
            try {
              const ordered_json fields =
                  AutoBibleGenerator::character_save_fields(novel_id_, index, content, false);
              deps_.generator.bible_service().add_character(novel_id_, fields);
              saved.emplace_back(fields["id"].get<std::string>(), content);
              kept_names.push_back(name.empty() ? fields["id"].get<std::string>() : name);
            } catch (const std::exception& e) {
              VLOG_INFO(bible_generation_run_log(), "streamed character {} not stored: {}", index,
                        e.what());
            }
          }
        });
  } catch (const ClientGone&) {
    throw;
  } catch (const std::exception& e) {
    // With nothing stored, the original exception goes on unchanged. Otherwise the stored
    // characters still get their triples before the failure is reported together with their names.
    if (kept_names.empty()) throw;
    if (deps_.generator.has_triples()) deps_.generator.generate_character_triples(novel_id_, saved);
    fail_with_kept(e, kept_names, "角色");
  }
  if (deps_.generator.has_triples() && !saved.empty())
    deps_.generator.generate_character_triples(novel_id_, saved);
  // An answer without a single character did not pass the step's contract:
  // it must not end as "生成完成".
  if (parsed == 0) throw ModelFailureError(unusable_model_answer());
  ordered_json characters = ordered_json::array();
  for (const auto& [id, content] : saved) characters.push_back(content);
  refuse_unless_chinese(characters, "生成的人物");
  phase("characters_done", "人物生成完成！共 " + std::to_string(parsed) + " 个角色");
}

// Stores a location tree from a flat stream in which a child may come before its parent. A
// location is stored at once if it is a root or its parent is stored; otherwise it waits in `held`
// until the stream has ended.
void Run::locations_block() {
  phase("locations", "AI 正在生成地图系统...");
  const ordered_json slices = deps_.generator.load_worldbuilding(novel_id_);
  const ordered_json characters = deps_.generator.load_characters(novel_id_);
  BibleService& bible = deps_.generator.bible_service();
  std::vector<std::pair<std::string, ordered_json>> saved;
  std::vector<std::string> given;
  // Maps the id the model gave a location to the id it is stored under. If the model's "loc1" is
  // stored as "n7-a", a child naming "loc1" as its parent gets "n7-a".
  std::map<std::string, std::string> final_of_generated;
  std::set<std::string> stored_ids;
  // Starts with the locations already in the bible, so a new one may hang under a parent from an
  // earlier run.
  if (const auto stored = bible.load_bible(novel_id_)) {
    for (const auto& location : stored->locations()) stored_ids.insert(location.id());
  }
  std::vector<ordered_json> held;  // waiting for their parent
  std::vector<std::string> kept_names;
  int parsed = 0;

  // Tries to store one record and notes it as stored only on success. A location the store refuses
  // stays out of stored_ids, so its children are held and may end up as roots.
  const auto store = [&](ordered_json record) {
    try {
      bible.add_location(novel_id_, record["location_id"], record["name"], record["description"],
                         record["location_type"], {},
                         record["parent_id"].is_string()
                             ? std::optional<std::string>(record["parent_id"].get<std::string>())
                             : std::nullopt);
      stored_ids.insert(record["location_id"].get<std::string>());
      saved.emplace_back(record["location_id"].get<std::string>(), record);
      kept_names.push_back(record["name"].is_string() ? record["name"].get<std::string>()
                                                      : record["location_id"].get<std::string>());
    } catch (const std::exception& e) {
      VLOG_INFO(bible_generation_run_log(), "streamed location {} not stored: {}",
                record["location_id"].get<std::string>(), e.what());
    }
  };
  // Turns the parent into null for a root, into the stored id if the model's id is known, or
  // leaves it as given. It can be run again on a held record, whose parent may have become known
  // since.
  const auto resolve_parent = [&](ordered_json& record) {
    const ordered_json& raw = record["parent_id"];
    std::string parent = raw.is_string() ? text::strip(raw.get<std::string>()) : "";
    if (parent.empty()) {
      record["parent_id"] = nullptr;
      return;
    }
    const auto mapped = final_of_generated.find(parent);
    record["parent_id"] = mapped != final_of_generated.end() ? mapped->second : parent;
  };

  WaitingHeartbeat waiting = waiting_for("locations");
  try {
    deps_.generator.stream_generate_locations(
        premise_, novel_.target_chapters, slices, characters, [&](const ordered_json& item) {
          waiting.arrived();
          const std::string type = field_text(item, "type");
          if (type == "chunk") {
            data(ordered_json{{"type", "location_chunk"}, {"chunk", field_text(item, "text")}});
            return;
          }
          if (type != "location") return;
          const std::size_t index = item["index"].get<std::size_t>();
          const ordered_json& content = item["content"];
          ++parsed;
          const std::string name = field_text(content, "name");
          phase("location_" + std::to_string(index),
                "正在生成地点：" + (name.empty() ? "..." : name) + "...");
          data(ordered_json{{"type", "location"}, {"index", index}, {"content", content}});
          ordered_json record =
              AutoBibleGenerator::streamed_location_record(novel_id_, index, content, given);
          const auto raw_id = content.find("id");
          if (raw_id != content.end() && raw_id->is_string()) {
            // emplace keeps the first entry, so a second location with the same model id does not
            // take over the children of the first. The id is registered before the parent is
            // resolved, so a location naming itself resolves to its own id instead of an unknown
            // one.
            final_of_generated.emplace(text::strip(raw_id->get<std::string>()),
                                       record["location_id"].get<std::string>());
          }
          resolve_parent(record);
          if (record["parent_id"].is_null() ||
              stored_ids.count(record["parent_id"].get<std::string>())) {
            store(std::move(record));
          } else {
            held.push_back(std::move(record));
          }
        });
  } catch (const ClientGone&) {
    throw;
  } catch (const std::exception& e) {
    // The held ones wait for a parent the failed answer never sent: they stay unsaved.
    if (kept_names.empty()) throw;
    if (deps_.generator.has_triples()) deps_.generator.generate_location_triples(novel_id_, saved);
    fail_with_kept(e, kept_names, "地点");
  }

  // Held locations: parents first; a parent that never arrived makes a root.
  while (!held.empty()) {
    bool progressed = false;
    for (auto it = held.begin(); it != held.end();) {
      resolve_parent(*it);
      if ((*it)["parent_id"].is_null() || stored_ids.count((*it)["parent_id"].get<std::string>())) {
        store(std::move(*it));
        it = held.erase(it);
        progressed = true;
      } else {
        ++it;
      }
    }
    // No waiting record has a stored parent: the parent is missing or the records form a circle.
    // Freeing the first one is enough for a circle: with X under Y and Y under X, X becomes a root
    // and the next pass stores Y under it.
    if (!progressed) {
      ordered_json orphan = std::move(held.front());
      held.erase(held.begin());
      // parent_id is still a string here, since a record with a null parent would have been stored
      // in the pass above; get<std::string>() relies on that.
      VLOG_WARN(bible_generation_run_log(),
                "location {} names parent {} that never arrived; stored as a root",
                orphan["location_id"].get<std::string>(), orphan["parent_id"].get<std::string>());
      orphan["parent_id"] = nullptr;
      store(std::move(orphan));
    }
  }
  if (deps_.generator.has_triples() && !saved.empty())
    deps_.generator.generate_location_triples(novel_id_, saved);
  if (parsed == 0) throw ModelFailureError(unusable_model_answer());
  // Only names and descriptions go to the language check, so ids and type keys do not count as
  // text that is not Chinese.
  ordered_json locations = ordered_json::array();
  for (const auto& [id, record] : saved)
    locations.push_back(ordered_json{{"name", field_text(record, "name")},
                                     {"description", field_text(record, "description")}});
  refuse_unless_chinese(locations, "生成的地点");
  phase("locations_done", "地图生成完成！共 " + std::to_string(parsed) + " 个地点");
}

// Builds the summary from the stored bible, not from this run's answers, so it also covers what
// earlier runs stored. It names up to five characters and three locations, and joins all style
// notes that are not empty with "；".
void Run::knowledge_step() {
  phase("knowledge", "正在构建知识库...");
  if (const auto bible = deps_.generator.bible_service().load_bible(novel_id_)) {
    std::string characters, locations, style;
    for (std::size_t i = 0; i < bible->characters().size() && i < 5; ++i) {
      characters += (i ? "、" : "") + bible->characters()[i].name;
    }
    for (std::size_t i = 0; i < bible->locations().size() && i < 3; ++i) {
      locations += (i ? "、" : "") + bible->locations()[i].name();
    }
    for (const auto& note : bible->style_notes()) {
      if (note.content().empty()) continue;
      style += (style.empty() ? "" : "；") + note.content();
    }
    deps_.knowledge.generate_and_save(
        novel_id_, novel_.title,
        "主要角色：" + characters + "。重要地点：" + locations + "。文风：" + style + "。");
  }
  // Cleared before "done" is sent, so the success stands even if the client has gone and the send
  // throws.
  bible_generation_state::clear(novel_id_);
  send("done", ordered_json{{"message", "全部生成完成！"}, {"novel_id", novel_id_}});
}

}  // namespace

namespace {

// Every match of `pattern` replaced by its group `kept_group` (0: nothing
// kept) followed by `mask`.
std::string mask_matches(const text::Regex& pattern, std::string_view subject,
                         std::size_t kept_group, std::string_view mask) {
  // Copies the text between matches and swaps each match for the kept group and the mask. With
  // group 1 and " ***", "a Bearer x1 b" becomes "a Bearer *** b"; without a match the text comes
  // back unchanged.
  std::string out;
  std::size_t last = 0;
  for (const auto& match : pattern.find_all(subject)) {
    out.append(subject.substr(last, match.begin - last));
    if (kept_group > 0) out += match.group(kept_group);
    out.append(mask);
    last = match.end;
  }
  out.append(subject.substr(last));
  return out;
}

}  // namespace

// A token runs as long as the text does: the matcher must not grow its stack
// with the token (a recursive matcher overflows on a few thousand
// characters). A word boundary is spelled as an ASCII look-behind, so a key
// glued to Chinese text is still found.
std::string scrub_secrets(const std::string& raw) {
  static const text::Regex kAuthScheme(R"((Bearer|Basic)\s+[A-Za-z0-9._~+/=-]+)",
                                       /*case_insensitive=*/true);
  // Group 1 holds the name, the separator and an opening quote, so the reader still sees which
  // value was masked: "?key=abc&x=1" becomes "?key=***&x=1". The value ends at whitespace, a
  // quote, "&", "," or ";".
  static const text::Regex kNamedSecret(
      R"(((api[_-]?key|key|token|access_token|secret|password|authorization|x-api-key|x-goog-api-key)["']?\s*[:=]\s*["']?)[^\s"'&,;]+)",
      /*case_insensitive=*/true);
  // The look-behind and the minimum of eight characters spare ordinary words: "risk-assessment"
  // stays because "sk" follows a letter, and "sk-abc" is too short to match.
  static const text::Regex kPrefixedKey(R"((?<![A-Za-z0-9_])(sk|pk|rk|ak)-[A-Za-z0-9_-]{8,})");
  static const text::Regex kGoogleKey(R"((?<![A-Za-z0-9_])AIza[0-9A-Za-z_-]{20,})");
  // The scheme pattern must run before the named one. "Authorization: Bearer abc" first becomes
  // "Authorization: Bearer ***" and then "Authorization: *** ***". The other way round, the named
  // pattern would mask the word "Bearer" and leave "abc" readable.
  std::string out = mask_matches(kAuthScheme, raw, 1, " ***");
  out = mask_matches(kNamedSecret, out, 1, "***");
  out = mask_matches(kPrefixedKey, out, 0, "***");
  return mask_matches(kGoogleKey, out, 0, "***");
}

std::string generation_premise(const NovelDTO& novel) {
  const std::string raw = novel.premise.empty() ? novel.title : novel.premise;
  return strip_v1_structure_black_box_hint(raw);
}

// Same sentence as in knowledge_step(), but made from generated data and with roles. Missing parts
// stay empty: data holding just the style "冷峻" gives "主要角色：。重要地点：。文风：冷峻。".
std::string bible_summary_from_data(const ordered_json& data) {
  std::string characters, locations;
  const auto list = [&](const char* key) {
    const auto found = data.find(key);
    // Anything other than an array counts as an empty list, so the loops below can index by
    // position.
    return found != data.end() && found->is_array() ? *found : ordered_json::array();
  };
  const ordered_json generated_characters = list("characters");
  for (std::size_t i = 0; i < generated_characters.size() && i < 5; ++i) {
    characters += (i ? "、" : "") + field_text(generated_characters[i], "name") + "（" +
                  field_text(generated_characters[i], "role") + "）";
  }
  const ordered_json generated_locations = list("locations");
  for (std::size_t i = 0; i < generated_locations.size() && i < 3; ++i) {
    locations += (i ? "、" : "") + field_text(generated_locations[i], "name");
  }
  return "主要角色：" + characters + "。重要地点：" + locations + "。文风：" +
         field_text(data, "style") + "。";
}

void run_bible_generation_stream(const BibleGenerationDeps& deps, const std::string& novel_id,
                                 const std::string& stage, const BibleEventEmitter& emit) {
  Run run(deps, novel_id, stage, emit);
  try {
    run.execute();
  } catch (const ClientGone&) {
    VLOG_INFO(bible_generation_run_log(), "bible generation stream for {}: the client left",
              novel_id);
  }
}

void begin_background_bible_generation(const std::string& novel_id) {
  bible_generation_state::clear(novel_id);
  bible_generation_state::mark_running(novel_id);
}

void run_background_bible_generation(const BibleGenerationDeps& deps, const std::string& novel_id,
                                     const std::string& stage) {
  // The destructor marks the job finished on every way out, including the early return. It is
  // declared before the try block and so runs after the handler: whoever sees the job finished can
  // already find its failure.
  struct Finished {
    const std::string& novel_id;
    ~Finished() { bible_generation_state::mark_finished(novel_id); }
  } finished{novel_id};
  try {
    const auto novel = deps.read_novel(novel_id);
    if (!novel) {
      VLOG_WARN(bible_generation_run_log(), "Novel not found: {}", novel_id);
      // Recorded rather than just logged, because this job has no client stream on which to report
      // the missing novel.
      bible_generation_state::record_failure(novel_id, stage, "小说不存在，无法生成 Bible");
      return;
    }
    const ordered_json data = deps.generator.generate_and_save(novel_id, generation_premise(*novel),
                                                               novel->target_chapters, stage);
    // Runs for every stage here, unlike in run_novel_bible_generation(). An exception from it is
    // recorded as a failure of the stage, although the bible data has been generated by then.
    deps.knowledge.generate_and_save(novel_id, novel->title, bible_summary_from_data(data));
    bible_generation_state::clear(novel_id);
  } catch (const std::exception& e) {
    VLOG_ERROR(bible_generation_run_log(), "background bible generation for {} failed: {}",
               novel_id, scrub_secrets(e.what()));
    bible_generation_state::record_failure(novel_id, stage, bible_failure_text(e));
  }
}

void run_novel_bible_generation(const BibleGenerationDeps& deps, const NovelDTO& novel,
                                const std::string& stage) {
  try {
    // Uses the stored premise as it stands, without the prefix removal that generation_premise()
    // does for the other two ways in.
    const std::string premise = novel.premise.empty() ? novel.title : novel.premise;
    const ordered_json data =
        deps.generator.generate_and_save(novel.id, premise, novel.target_chapters, stage);
    // The summary is built from this call's data alone, so for "characters" or "locations" the
    // existing knowledge is left as it is.
    if (stage == "all" || stage == "worldbuilding") {
      deps.knowledge.generate_and_save(novel.id, novel.title, bible_summary_from_data(data));
    }
  } catch (const std::exception& e) {
    VLOG_ERROR(bible_generation_run_log(), "Failed to generate Bible/Knowledge for {}: {}",
               novel.id, scrub_secrets(e.what()));
  }
}

}  // namespace vellumor::application
