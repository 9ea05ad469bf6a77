/*
 * Turns a story premise into a novel's bible (worldbuilding, characters, locations, style note) by
 * asking a language model for JSON and repairing, checking and storing the answer.
 * generate_and_save makes sure the bible exists and runs one stage: render the prompt, call with
 * retries, parse, save the entries and, for the separate character and location stages, derive
 * triples from the links between them. Those two stages read back what was stored earlier, so
 * worldbuilding should come before characters and characters before locations. The stream methods
 * share the prompts but store nothing: they hand chunks, finished items and a closing "done" to
 * the caller's sink.
 */
#include "application/bible/auto_bible_generator.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "application/ai/model_failure.h"
#include "application/ai/stage_trace.h"
#include "application/bible/bible_generation_run.h"
#include "application/bible/bible_json_repair.h"
#include "application/bible/bible_service.h"
#include "application/world/narrative_contract.h"
#include "application/world/worldbuilding_contract.h"
#include "application/world/worldbuilding_service.h"
#include "application/world/worldbuilding_stream_parser.h"
#include "common/ids/ids.h"
#include "common/json/json_fields.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "common/text/whole_message.h"
#include "domain/bible/bible.h"
#include "domain/bible/triple.h"
#include "domain/bible/worldbuilding.h"
#include "domain/ports/llm_service.h"
#include "domain/shared/errors.h"
#include "infrastructure/llm/trace/call_trace_scope.h"
#include "infrastructure/llm_json/answer_cleaning.h"
#include "infrastructure/llm_json/llm_json_parse.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/repositories/sqlite_triple_repository.h"
#include "infrastructure/prompts/registry/prompt_utils.h"

namespace vellumor::application {

namespace {

using nlohmann::ordered_json;

// The completed dimensions shown to the next dimension's call, at most.
constexpr std::size_t kPriorContextChars = 8000;

auto auto_bible_generator_log() { return logging::get_logger("bible.generator"); }

// Every model call of the bible generation is traced under this stage.
constexpr const char* kBibleStage = "world.bible.generate";
// Appended to the system text from the second attempt on; see call_llm_and_parse_with_retry.
constexpr const char* kRetryReminder =
    "\n\n【重要提醒】上次JSON解析失败，请严格遵守JSON输出规则！只输出纯JSON，不要任何其他文字！";
// Shown to the author when the answer parsed but held no usable "characters" array, so it names
// the likely causes on the model's side. kNoLocations is its counterpart for locations.
constexpr const char* kNoCharacters =
    "角色生成未得到任何人物：多为模型输出非 JSON、截断或解析失败。请确认 AI "
    "控制台模型可用并适当增大超时；"
    "也可查看服务端日志中的 LLM 原始片段。";
constexpr const char* kNoLocations =
    "地点生成未得到任何地点：多为模型输出非 JSON、截断或解析失败。请确认 AI "
    "控制台模型可用并适当增大超时；"
    "也可查看服务端日志中的 LLM 原始片段。";

// Three sets of call settings: the plain one serves whole JSON answers and the item streams, the
// second a single worldbuilding dimension, the third the style note.
domain::GenerationConfig plain_settings() { return domain::GenerationConfig("", 4096, 0.7); }
domain::GenerationConfig dimension_settings() { return domain::GenerationConfig("", 4096, 0.55); }
domain::GenerationConfig style_settings() { return domain::GenerationConfig("", 1024, 0.7); }

// The first key's value, else the second's when the first is absent or empty.
std::string text_or_alt(const ordered_json& map, const char* key, const char* alt) {
  std::string value = json_fields::field_text(map, key);
  return value.empty() ? json_fields::field_text(map, alt) : value;
}

// Returns a copy, and an empty array when the key is absent, holds something else or `map` is no
// object, so callers can loop over model output without checking its shape.
ordered_json list_of(const ordered_json& map, const char* key) {
  const auto found = map.find(key);
  return found != map.end() && found->is_array() ? *found : ordered_json::array();
}

std::string dump_unescaped(const ordered_json& value, int indent = -1) {
  return value.dump(indent, ' ', false, ordered_json::error_handler_t::replace);
}

// Gives the template a value for each named slot that this caller has no data for; callers
// overwrite or add the real ones afterwards.
ordered_json empty_texts_variables(std::initializer_list<const char*> keys) {
  ordered_json variables = ordered_json::object();
  for (const char* key : keys) variables[key] = "";
  return variables;
}

// Ranks by keywords in the role plus the head of the description. The protagonist word is tested
// first, so a role like "主角的导师" gives "primary" although it also contains a word of the second
// group; text without a keyword gives "minor".
std::string infer_character_importance(const ordered_json& character) {
  const std::string text = text::strip(json_fields::field_text(character, "role")) +
                           text::head(json_fields::field_text(character, "description"), 160);
  if (text.find("主角") != std::string::npos) return "primary";
  for (const char* word : {"导师", "师父", "宿敌", "反派", "对手", "核心", "幕后"}) {
    if (text.find(word) != std::string::npos) return "secondary";
  }
  return "minor";
}

// The first matching group wins, so the order of the tests is part of the result: "宗门大殿" contains
// both 殿 and 宗 and becomes "building", because buildings are tested before factions. The default
// type "场景" matches no group and ends as "region".
std::string map_location_kind(const std::string& type) {
  if (text::contains_any(type, {"城"})) return "city";
  if (text::contains_any(type, {"区域", "域", "境", "荒", "谷", "原", "山脉"})) return "region";
  if (text::contains_any(type, {"建筑", "楼", "殿", "阁", "府", "宫", "塔"})) return "building";
  if (text::contains_any(type, {"势力", "宗", "门", "派", "盟", "族"})) return "faction";
  if (text::contains_any(type, {"特殊", "秘境", "领域", "遗迹", "墟"})) return "realm";
  return "region";
}

// Reduces a free sentence to one fixed predicate, first match first: "从朋友变成对手" yields "朋友" because
// that group is tested before "敌对". Unmatched text still gets the general "关系", so a link is not
// lost for its wording.
std::string relationship_predicate(const std::string& text) {
  if (text::contains_any(text, {"师徒", "师从"})) return "师徒关系";
  if (text::contains_any(text, {"朋友", "好友"})) return "朋友";
  if (text::contains_any(text, {"敌对", "对手"})) return "敌对";
  if (text::contains_any(text, {"家人", "亲属"})) return "家人";
  if (text::contains_any(text, {"同事", "同僚"})) return "同事";
  return "关系";
}

// Same scheme for places: "与青城相邻" yields "相邻", and unmatched text yields "连接". A result of "位于"
// makes generate_location_triples drop the link.
std::string connection_predicate(const std::string& text) {
  if (text::contains_any(text, {"包含", "内部"})) return "包含";
  if (text::contains_any(text, {"相邻", "毗邻"})) return "相邻";
  if (text::contains_any(text, {"通往", "通向"})) return "通往";
  if (text::contains_any(text, {"位于"})) return "位于";
  return "连接";
}

using NamedRecords = std::vector<std::pair<std::string, ordered_json>>;

// One relationship or connection of a generated record: a free sentence that
// names another record, or an object with target, relation and description.
struct GeneratedLink {
  // The other record's name, not its id; stays empty when a sentence names no other record, and
  // the triple builders then skip the link.
  std::string target;
  // From keywords when the item is a sentence, from "relation" when it is an object.
  std::string predicate;
  // For a sentence this is the whole sentence, so wording the predicate loses is still kept.
  std::string description;
};

// Normalises both shapes the model uses for a link. `records` must be the list that `self`
// indexes, because the search for a named record leaves out the one carrying the link. Items that
// are neither string nor object give nullopt; a link whose target was not found is still returned,
// and the caller has to drop it.
std::optional<GeneratedLink> read_generated_link(const ordered_json& item,
                                                 const NamedRecords& records, std::size_t self,
                                                 std::string (*predicate_of)(const std::string&),
                                                 const char* default_predicate) {
  GeneratedLink link;
  if (item.is_string()) {
    link.description = item.get<std::string>();
    for (std::size_t j = 0; j < records.size(); ++j) {
      const std::string other = json_fields::field_text(records[j].second, "name");
      // The empty check is needed because find("") succeeds at position 0, so a nameless record
      // would match any sentence. With several names in one sentence the earliest record in the
      // list wins, not the earliest mention.
      if (j != self && !other.empty() && link.description.find(other) != std::string::npos) {
        link.target = other;
        break;
      }
    }
    link.predicate = predicate_of(link.description);
  } else if (item.is_object()) {
    link.target = json_fields::field_text(item, "target");
    link.predicate = json_fields::field_text(item, "relation");
    // An object's relation is taken in the model's own words; the default fills in only when it is
    // missing or empty.
    if (link.predicate.empty()) link.predicate = default_predicate;
    link.description = json_fields::field_text(item, "description");
  } else {
    return std::nullopt;
  }
  return link;
}

// Stores one generated link between two records of one kind ("character" or
// "location"); a failing store costs a warning, not the generation.
void save_generated_triple(persistence::SqliteTripleRepository& triples,
                           const std::string& novel_id, const char* kind,
                           const std::string& subject_id, const std::string& object_id,
                           const GeneratedLink& link, ordered_json attributes) {
  // Subject and object share `kind`, as links run between two characters or between two locations.
  // The id is "triple-" and the first 8 characters of a fresh UUID, so running a stage again
  // creates new ids rather than hitting old ones.
  domain::bible::TripleInit init;
  init.id = "triple-" + ids::uuid4_hex().substr(0, 8);
  init.novel_id = novel_id;
  init.subject_type = kind;
  init.subject_id = subject_id;
  init.predicate = link.predicate;
  init.object_type = kind;
  init.object_id = object_id;
  init.confidence = 0.9;
  init.source_type = "bible_generated";
  init.description = link.description;
  init.attributes = std::move(attributes);
  // Building the Triple is inside the try as well, so an exception from its constructor also costs
  // just this one link.
  try {
    triples.save(domain::bible::Triple(init));
  } catch (const std::exception& e) {
    VLOG_WARN(auto_bible_generator_log(), "saving a {} triple failed: {}", kind, e.what());
  }
}

// Chooses the id for one location and records it in `given`, which must be the same vector for all
// locations of one answer. For novel "n1" the first location without an id becomes "n1-loc-1"; if
// the third repeats an id already given, it becomes "n1-loc-3-2", the 2 being the number of ids
// given so far.
std::string location_identifier(const std::string& novel_id, std::size_t index,
                                const ordered_json& generated, std::vector<std::string>& given) {
  const auto raw = generated.find("id");
  // An id that is a number or another non-string counts as missing. Stripping comes before the
  // comparison, so " a " and "a" are the same id.
  std::string id =
      raw != generated.end() && raw->is_string() ? text::strip(raw->get<std::string>()) : "";
  if (id.empty()) id = novel_id + "-loc-" + std::to_string(index + 1);
  if (std::find(given.begin(), given.end(), id) != given.end()) {
    const std::string replaced =
        novel_id + "-loc-" + std::to_string(index + 1) + "-" + std::to_string(given.size());
    VLOG_INFO(auto_bible_generator_log(), "location id {} taken; using {}", id, replaced);
    id = replaced;
  }
  given.push_back(id);
  return id;
}

// Builds the record that add_location_record and the triple code read, with all their keys
// present. A missing name or description throws instead of being stored blank; the check also
// catches an entry that is no object, since contains() is false there. It tests for the keys
// alone, so an empty value passes.
ordered_json location_record(const std::string& id, const ordered_json& generated) {
  if (!generated.contains("name") || !generated.contains("description")) {
    throw vellumor::text::InvalidArgument("模型生成的地点缺少名称或描述，没有保存（" + id +
                                          "）。请重试，或在「模型设置」中换用其他模型");
  }
  ordered_json record = ordered_json::object();
  record["location_id"] = id;
  record["name"] = json_fields::value_text(generated["name"]);
  record["description"] = json_fields::value_text(generated["description"]);
  const std::string type = json_fields::field_text(generated, "type");
  record["location_type"] = type.empty() ? "场景" : type;
  record["connections"] = list_of(generated, "connections");
  // Copied as the model wrote it, of whatever JSON type, or null when absent.
  // prepare_locations_for_save resolves it against the final ids.
  record["parent_id"] = generated.contains("parent_id") ? generated["parent_id"] : ordered_json();
  return record;
}

// Connections come as plain strings or as objects with a target; entries of other types are
// dropped.
std::vector<std::string> connection_ids(const ordered_json& connections) {
  std::vector<std::string> ids;
  for (const auto& item : connections) {
    if (item.is_string())
      ids.push_back(item.get<std::string>());
    else if (item.is_object())
      ids.push_back(json_fields::field_text(item, "target"));
  }
  return ids;
}

// A null, a non-string and a blank string all mean "no parent", so callers have one case to test.
std::optional<std::string> parent_text(const ordered_json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string parent = text::strip(value.get<std::string>());
  if (parent.empty()) return std::nullopt;
  return parent;
}

// `record` must come from location_record: the const operator[] used here requires each key to
// exist. stage_all passes false and stores no connections, stage_locations passes true.
void add_location_record(BibleService& bible, const std::string& novel_id,
                         const ordered_json& record, bool with_connections) {
  bible.add_location(
      novel_id, record["location_id"], record["name"], record["description"],
      record["location_type"],
      with_connections ? connection_ids(record["connections"]) : std::vector<std::string>{},
      parent_text(record["parent_id"]));
}

}  // namespace

// Tells a repeated id, which the stages skip, from a real failure, which they rethrow. The cast
// works on the dynamic type, so callers must catch by reference; a copy sliced to std::exception
// would never match.
bool is_already_exists(const std::exception& error) {
  return dynamic_cast<const domain::DuplicateIdError*>(&error) != nullptr;
}

// Turns the registry's error into one type for bible callers. A non-empty cause means the registry
// itself failed, an empty one that the node is missing or incomplete; the messages differ
// accordingly.
domain::Prompt AutoBibleGenerator::render_required_bible_prompt(const std::string& node_key,
                                                                const ordered_json& variables) {
  try {
    return infrastructure::prompts::render_required_prompt(node_key, variables, registry_);
  } catch (const infrastructure::prompts::PromptTemplateUnavailable& e) {
    if (!e.cause().empty()) {
      throw BiblePromptTemplateUnavailable("Vellumor PromptRegistry 不可用，已阻塞 Bible 生成: " +
                                           node_key);
    }
    throw BiblePromptTemplateUnavailable("Vellumor prompt node unavailable or incomplete: " +
                                         node_key);
  }
}

// One model call and up to two parses: the cleaned text as it is, then the same text after repair.
// An exception from the call itself passes through untouched, which is how the retry loop tells a
// failed call from a bad answer.
ordered_json AutoBibleGenerator::call_llm_and_parse(const std::string& system,
                                                    const std::string& user, bool raise_on_error) {
  // Has to be a named local that outlives generate(); a temporary would end before the call it is
  // meant to trace.
  const llm::CallTraceScope call_trace(ai::stage_trace("", kBibleStage));
  const domain::GenerationResult result =
      llm_.generate(domain::Prompt(system, user), plain_settings());
  const std::string cleaned = bible_json::sanitize_llm_json_output(result.content);
  try {
    return bible_json::parse_llm_json_to_dict(cleaned);
  } catch (const bible_json::JsonParseError& first) {
    VLOG_WARN(auto_bible_generator_log(), "Bible JSON parse failed, repairing: {}", first.what());
    try {
      return bible_json::parse_llm_json_to_dict(bible_json::repair_json_string(cleaned));
    } catch (const bible_json::JsonParseError&) {
      VLOG_WARN(auto_bible_generator_log(), "Bible JSON unrecoverable: length={} head={} tail={}",
                text::code_point_length(cleaned), text::head(cleaned, 1000),
                text::tail(cleaned, 500));
      // Rethrows the error of the repaired text, not `first`, because the inner handler is the
      // active one here. Without raise_on_error the caller gets an empty object and must test for
      // it.
      if (raise_on_error) throw;
      return ordered_json::object();
    }
  }
}

// Repeats call and parse with no pause in between until one attempt succeeds. The cap on total
// attempts wins over a larger max_attempts. With zero or fewer attempts the loop is skipped and
// the final throw reports an unusable answer.
ordered_json AutoBibleGenerator::call_llm_and_parse_with_retry(const std::string& system,
                                                               const std::string& user,
                                                               int max_attempts) {
  const int attempts = std::min(max_attempts, llm_json::LLM_MAX_TOTAL_ATTEMPTS);
  std::string last_failure;
  bool failed = false;
  std::optional<ModelFailure> last_call_failure;  // the model call itself failed, not its parsing
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    // Copied afresh from `system` each time, so the reminder appears once even on the third
    // attempt.
    std::string system_text = system;
    if (attempt > 1) {
      system_text += kRetryReminder;
      VLOG_INFO(auto_bible_generator_log(), "JSON解析重试 {}/{}，添加强调提示", attempt, attempts);
    }
    try {
      // raise_on_error must be true here: an empty object in place of an exception would end the
      // loop as a success.
      return call_llm_and_parse(system_text, user, true);
    } catch (const bible_json::JsonParseError& e) {
      last_failure = e.what();
      failed = true;
      // The author is told about the last attempt. If the first call times out and the second
      // returns broken JSON, the earlier call failure is forgotten and the error reads as an
      // unusable answer.
      last_call_failure.reset();
      VLOG_WARN(auto_bible_generator_log(), "JSON解析失败，重试 {}/{}", attempt, attempts);
    } catch (const std::exception& e) {
      last_failure = e.what();
      failed = true;
      // Classified at once, while the exception is still alive; just the resulting value is kept
      // for the throw after the loop.
      last_call_failure = classify_model_failure(e);
      // Provider errors can quote request data, so the text is scrubbed before it reaches the log.
      VLOG_WARN(auto_bible_generator_log(), "LLM调用异常，重试 {}/{}: {}", attempt, attempts,
                scrub_secrets(e.what()));
    }
  }
  // The parser's text and the provider's body go to the log; the author is
  // told what kind of failure it was.
  VLOG_ERROR(auto_bible_generator_log(), "Bible LLM 生成在 {} 次尝试后仍然失败: {}", attempts,
             failed ? scrub_secrets(last_failure) : std::string("(no attempt)"));
  throw ModelFailureError(last_call_failure ? *last_call_failure : unusable_model_answer());
}

// A failed lookup is treated like a missing bible, so creation is still tried. An exception from
// create_bible goes to the caller: generate_and_save lets it end the run, while stage_all catches
// it.
void AutoBibleGenerator::ensure_bible(const std::string& novel_id) {
  bool exists = false;
  try {
    exists = bible_.get_bible_by_novel(novel_id).has_value();
  } catch (const std::exception& e) {
    VLOG_WARN(auto_bible_generator_log(), "Bible lookup failed for {}: {}", novel_id, e.what());
  }
  if (!exists) bible_.create_bible(domain::bible::bible_id_for_novel(novel_id), novel_id);
}

// Entry point for the non-streaming stages. It returns the model's parsed answer, not the stored
// records, so ids replaced or parents cleared while saving do not show in the result. The bible is
// ensured before the stage name is looked at, so an unknown stage throws after the bible has been
// created.
ordered_json AutoBibleGenerator::generate_and_save(const std::string& novel_id,
                                                   const std::string& premise, int target_chapters,
                                                   const std::string& stage) {
  VLOG_INFO(auto_bible_generator_log(), "Bible generation for {}: premise={} stage={}", novel_id,
            text::head(premise, 50), stage);
  // Set up before the first model call, with the novel's id; the scopes around the single calls
  // pass an empty one.
  llm::ensure_trace(ai::stage_trace(novel_id, kBibleStage));
  ensure_bible(novel_id);

  ordered_json data;
  if (stage == "all") {
    data = stage_all(novel_id, premise, target_chapters);
  } else if (stage == "worldbuilding") {
    data = stage_worldbuilding(novel_id, premise, target_chapters);
  } else if (stage == "characters") {
    data = stage_characters(novel_id, premise, target_chapters);
  } else if (stage == "locations") {
    data = stage_locations(novel_id, premise, target_chapters);
  } else {
    throw vellumor::text::InvalidArgument("未知的生成阶段：" + stage);
  }
  VLOG_INFO(auto_bible_generator_log(), "Bible generation for {} finished: stage={}", novel_id,
            stage);
  return data;
}

// Asks for the whole bible in one answer. Saving runs characters, locations, style, worldbuilding;
// an error other than a repeated id stops it there and leaves the earlier entries stored.
ordered_json AutoBibleGenerator::stage_all(const std::string& novel_id, const std::string& premise,
                                           int target_chapters) {
  ordered_json variables = {
      {"premise", premise}, {"genre", ""}, {"target_chapters", target_chapters}};
  const domain::Prompt prompt = render_required_bible_prompt("bible-all", variables);
  ordered_json data = call_llm_and_parse_with_retry(prompt.system(), prompt.user());
  if (data.empty()) {
    // An empty answer is a failed generation: storing invented defaults
    // would show it to the author as a generated bible.
    VLOG_ERROR(auto_bible_generator_log(), "Bible answer for {} was empty; nothing stored",
               novel_id);
    throw ModelFailureError(unusable_model_answer());
  }

  // Without a bible the characters, locations and style note are skipped, but the worldbuilding is
  // still saved through its own service and the answer is still returned.
  bool bible_ready = true;
  try {
    ensure_bible(novel_id);
  } catch (const std::exception& e) {
    VLOG_ERROR(auto_bible_generator_log(), "Failed to ensure Bible exists: {}", e.what());
    bible_ready = false;
  }
  if (bible_ready) {
    // Runs one add and swallows nothing but a repeated id. Entries that already exist therefore
    // stay as they are when the stage is run again.
    const auto skip_existing = [&](const std::function<void()>& add) {
      try {
        add();
      } catch (const std::exception& e) {
        if (!is_already_exists(e)) throw;
        VLOG_INFO(auto_bible_generator_log(), "skipped: {}", e.what());
      }
    };
    const ordered_json characters = list_of(data, "characters");
    for (std::size_t index = 0; index < characters.size(); ++index) {
      const ordered_json full = character_save_fields(novel_id, index, characters[index]);
      skip_existing([&] {
        // Stores just the basic fields, with no relationships, and this stage builds no triples;
        // stage_characters is the one that stores the full set.
        bible_.add_character(novel_id, ordered_json{{"id", full["id"]},
                                                    {"name", full["name"]},
                                                    {"description", full["description"]},
                                                    {"relationships", ordered_json::array()}});
      });
    }
    // The whole list is prepared before the first add, so a location without a name or description
    // throws while no location has been stored yet. Parents come first in the result, so a child
    // is added after its parent.
    for (const auto& record : prepare_locations_for_save(novel_id, list_of(data, "locations"))) {
      skip_existing([&] { add_location_record(bible_, novel_id, record, false); });
    }
    const std::string style = json_fields::field_text(data, "style");
    if (!style.empty()) {
      // The id is fixed per novel and shared with stage_worldbuilding, so whichever stage runs
      // first provides the note and the later one keeps it.
      skip_existing(
          [&] { bible_.add_style_note(novel_id, novel_id + "-style-1", "文风公约", style); });
    }
  }
  if (worldbuilding_ != nullptr && data.contains("worldbuilding"))
    save_worldbuilding(novel_id, data["worldbuilding"]);
  return data;
}

// Generates the five dimensions in one answer, unlike stream_worldbuilding_full, which asks for
// them one by one. Both use the same prompt node, so a variable added for one is needed in the
// other too.
ordered_json AutoBibleGenerator::stage_worldbuilding(const std::string& novel_id,
                                                     const std::string& premise,
                                                     int target_chapters) {
  // Slots of the shared template that this stage has no data for; premise, chapters and field
  // descriptions are filled in below.
  ordered_json variables =
      empty_texts_variables({"novel_title", "genre_major", "genre_theme", "genre_label",
                             "world_preset", "special_requirements", "worldbuilding_full",
                             "core_rules", "geography", "society", "culture", "daily_life"});
  variables["premise"] = premise;
  variables["target_chapters"] = target_chapters;
  variables["target_words_per_chapter"] = 0;
  variables["fields_desc"] = world::build_fields_desc_for_prompt();
  variables["novel_setup"] =
      "故事创意：" + premise + "\n目标章节数：" + std::to_string(target_chapters);
  // These three slots are objects rather than texts, hence not part of the empty strings above.
  for (const char* key :
       {"genre_opening_profile", "genre_reader_contract", "genre_rhythm_constraints"}) {
    variables[key] = ordered_json::object();
  }
  const domain::Prompt prompt = render_required_bible_prompt("bible-worldbuilding", variables);
  ordered_json data = call_llm_and_parse_with_retry(prompt.system(), prompt.user());
  // When the model left the summary text out, it is composed from the dimensions it did return, or
  // from an empty object if "worldbuilding" is missing or no object. The result goes into the
  // returned data; saving below works on the dimensions.
  if (!data.contains("worldbuilding_full")) {
    const ordered_json slices = data.contains("worldbuilding") && data["worldbuilding"].is_object()
                                    ? data["worldbuilding"]
                                    : ordered_json::object();
    data["worldbuilding_full"] =
        world::build_worldbuilding_prompt_fields(nullptr, nullptr, &slices)["worldbuilding_full"];
  }
  if (data.contains("style")) {
    try {
      // value_text accepts a style that is not a plain string. A note that already exists is kept.
      bible_.add_style_note(novel_id, novel_id + "-style-1", "文风公约",
                            json_fields::value_text(data["style"]));
    } catch (const std::exception& e) {
      if (!is_already_exists(e)) throw;
      VLOG_INFO(auto_bible_generator_log(), "style note kept: {}", e.what());
    }
  }
  if (worldbuilding_ != nullptr && data.contains("worldbuilding"))
    save_worldbuilding(novel_id, data["worldbuilding"]);
  return data;
}

// Shared by stage_characters and the character stream, so both send the same prompt for the same
// input. The worldbuilding slices are spread into variables first, then the remaining slots are
// set on top.
ordered_json AutoBibleGenerator::characters_prompt_variables(const std::string& premise,
                                                             int target_chapters,
                                                             const ordered_json& slices) {
  ordered_json variables = world::build_worldbuilding_prompt_fields(nullptr, nullptr, &slices);
  variables["premise"] = premise;
  variables["target_chapters"] = target_chapters;
  variables["style_guide"] = "";
  variables["existing_characters"] = "";
  return variables;
}

// Counterpart for locations, which also shows the model the cast. Each character becomes one line
// with the description cut at 50, for example "- 林青: 年轻剑客..."; the dots are added to short
// descriptions as well.
ordered_json AutoBibleGenerator::locations_prompt_variables(const std::string& premise,
                                                            int target_chapters,
                                                            const ordered_json& slices,
                                                            const ordered_json& characters) {
  ordered_json variables = world::build_worldbuilding_prompt_fields(nullptr, nullptr, &slices);
  variables["premise"] = premise;
  variables["target_chapters"] = target_chapters;
  variables["existing_locations"] = "";
  std::string context;
  for (const auto& character : characters) {
    if (!context.empty()) context += "\n";
    context += "- " + json_fields::field_text(character, "name") + ": " +
               text::head(json_fields::field_text(character, "description"), 50) + "...";
  }
  variables["character_context"] = context;
  return variables;
}

// Builds on the stored worldbuilding. Characters are checked and added one after another, so a
// nameless third one throws after the first two have been stored.
ordered_json AutoBibleGenerator::stage_characters(const std::string& novel_id,
                                                  const std::string& premise, int target_chapters) {
  const ordered_json slices = load_worldbuilding(novel_id);
  const domain::Prompt prompt = render_required_bible_prompt(
      "bible-characters", characters_prompt_variables(premise, target_chapters, slices));
  ordered_json data = call_llm_and_parse_with_retry(prompt.system(), prompt.user());
  const ordered_json characters = list_of(data, "characters");
  // A valid JSON answer without characters is a failure for the author, so it throws instead of
  // returning an empty success.
  if (characters.empty()) throw vellumor::text::InvalidArgument(kNoCharacters);
  std::vector<std::pair<std::string, ordered_json>> saved;
  for (std::size_t index = 0; index < characters.size(); ++index) {
    const ordered_json fields = character_save_fields(novel_id, index, characters[index]);
    try {
      bible_.add_character(novel_id, fields);
      // Reached when the add succeeded, so the triples below link newly stored characters and a
      // skipped one is neither subject nor target. The raw record is kept because the importance
      // check reads role and description apart, which `fields` has merged.
      saved.emplace_back(fields["id"].get<std::string>(), characters[index]);
    } catch (const std::exception& e) {
      if (!is_already_exists(e)) throw;
      VLOG_INFO(auto_bible_generator_log(), "character skipped: {}", e.what());
    }
  }
  if (triples_ != nullptr) generate_character_triples(novel_id, saved);
  return data;
}

// Uses both earlier results, the stored worldbuilding and the stored characters, as context. If
// either cannot be read, the stage goes on with less context instead of failing.
ordered_json AutoBibleGenerator::stage_locations(const std::string& novel_id,
                                                 const std::string& premise, int target_chapters) {
  const ordered_json slices = load_worldbuilding(novel_id);
  const domain::Prompt prompt = render_required_bible_prompt(
      "bible-locations",
      locations_prompt_variables(premise, target_chapters, slices, load_characters(novel_id)));
  ordered_json data = call_llm_and_parse_with_retry(prompt.system(), prompt.user());
  const ordered_json locations = list_of(data, "locations");
  if (locations.empty()) throw vellumor::text::InvalidArgument(kNoLocations);
  std::vector<std::pair<std::string, ordered_json>> saved;
  // Goes through the prepared order, parents first; a malformed location throws here before
  // anything is added.
  for (const auto& record : prepare_locations_for_save(novel_id, locations)) {
    try {
      add_location_record(bible_, novel_id, record, true);
      // Keeps the prepared record, whose id is the one stored, so the triples point at existing
      // locations even where the model's id was replaced.
      saved.emplace_back(record["location_id"].get<std::string>(), record);
    } catch (const std::exception& e) {
      if (!is_already_exists(e)) throw;
      VLOG_INFO(auto_bible_generator_log(), "location skipped: {}", e.what());
    }
  }
  if (triples_ != nullptr) generate_location_triples(novel_id, saved);
  return data;
}

// Maps one generated character to the fields of add_character. A name key is required; role and
// description are required just when the caller asks for it. An entry that is no object is
// rejected in the same way as one without a name.
ordered_json AutoBibleGenerator::character_save_fields(const std::string& novel_id,
                                                       std::size_t index,
                                                       const ordered_json& generated,
                                                       bool require_role_and_description) {
  if (!generated.is_object() || !generated.contains("name")) {
    throw vellumor::text::InvalidArgument(
        "模型生成的第 " + std::to_string(index + 1) +
        " 个角色没有名字，没有保存。请重试，或在「模型设置」中换用其他模型");
  }
  if (require_role_and_description &&
      (!generated.contains("role") || !generated.contains("description"))) {
    throw vellumor::text::InvalidArgument(
        "模型生成的第 " + std::to_string(index + 1) +
        " 个角色缺少身份或描述，没有保存。请重试，或在「模型设置」中换用其他模型");
  }
  ordered_json fields = ordered_json::object();
  // The id comes from the position: novel "n1" and index 0 give "n1-char-1". A second run produces
  // the same ids, so its characters are skipped as existing.
  fields["id"] = novel_id + "-char-" + std::to_string(index + 1);
  fields["name"] = json_fields::field_text(generated, "name");
  // Role and description are merged into one text: "剑客" and "冷静寡言" become "剑客 - 冷静寡言".
  fields["description"] = json_fields::field_text(generated, "role") + " - " +
                          json_fields::field_text(generated, "description");
  fields["relationships"] = list_of(generated, "relationships");
  for (const char* key : {"gender", "age", "appearance", "public_profile", "hidden_profile",
                          "mental_state_reason", "verbal_tic", "idle_behavior", "core_belief"}) {
    fields[key] = json_fields::field_text(generated, key);
  }
  // The model may use either of two key names for these four fields; the first is preferred and
  // the second steps in when it is absent or empty.
  fields["personality"] = text_or_alt(generated, "personality", "flaw");
  fields["background"] = text_or_alt(generated, "background", "ghost");
  fields["core_motivation"] = text_or_alt(generated, "core_motivation", "want");
  fields["inner_lack"] = text_or_alt(generated, "inner_lack", "need");
  // Passed on as raw JSON, since absent must stay null rather than turn into a text or a number.
  fields["reveal_chapter"] =
      generated.contains("reveal_chapter") ? generated["reveal_chapter"] : ordered_json();
  const std::string state = json_fields::field_text(generated, "mental_state");
  fields["mental_state"] = state.empty() ? "NORMAL" : state;
  fields["moral_taboos"] = list_of(generated, "moral_taboos");
  fields["active_wounds"] = list_of(generated, "active_wounds");
  const auto voice = generated.find("voice_profile");
  // Anything but an object is replaced by an empty one, so the stored field has one shape.
  fields["voice_profile"] =
      voice != generated.end() && voice->is_object() ? *voice : ordered_json::object();
  return fields;
}

// The one-at-a-time variant for streams. The caller keeps `given` across the whole stream, or
// repeated ids go unnoticed. parent_id stays as the model wrote it, because later locations are
// not known yet.
ordered_json AutoBibleGenerator::streamed_location_record(const std::string& novel_id,
                                                          std::size_t index,
                                                          const ordered_json& generated,
                                                          std::vector<std::string>& given) {
  const std::string id = location_identifier(novel_id, index, generated, given);
  return location_record(id, generated);
}

// Three passes: give each location its final id, translate the parents to those ids, then sort
// parents before children. The result holds as many records as the input, since a bad parent is
// cleared and the location itself is kept.
std::vector<ordered_json> AutoBibleGenerator::prepare_locations_for_save(
    const std::string& novel_id, const ordered_json& locations) {
  std::vector<std::string> given;
  // Maps the model's id to the final one. emplace keeps the first entry: if two locations of "n1"
  // both say "a", the first keeps "a", the second becomes "n1-loc-2-1", and a child naming "a"
  // goes to the first.
  std::map<std::string, std::string> final_of_generated;
  std::vector<ordered_json> records;
  for (std::size_t index = 0; index < locations.size(); ++index) {
    const ordered_json& generated = locations[index];
    const std::string id = location_identifier(novel_id, index, generated, given);
    const auto raw = generated.find("id");
    if (raw != generated.end() && raw->is_string()) {
      final_of_generated.emplace(text::strip(raw->get<std::string>()), id);
    }
    records.push_back(location_record(id, generated));
  }
  // Complete before any parent is checked, so a child may stand before its parent in the answer.
  std::set<std::string> ids(given.begin(), given.end());
  for (auto& record : records) {
    const auto parent = parent_text(record["parent_id"]);
    if (!parent) {
      record["parent_id"] = nullptr;
      continue;
    }
    const auto mapped = final_of_generated.find(*parent);
    // Falls back to the text itself, which lets a parent name an id that was assigned here, such
    // as "n1-loc-1".
    const std::string final_parent = mapped != final_of_generated.end() ? mapped->second : *parent;
    // A location that is its own parent is treated like one with an unknown parent; otherwise it
    // could never be placed below.
    if (!ids.count(final_parent) || final_parent == record["location_id"].get<std::string>()) {
      VLOG_WARN(auto_bible_generator_log(), "location {} names unknown parent {}; stored as a root",
                record["location_id"].get<std::string>(), *parent);
      record["parent_id"] = nullptr;
    } else {
      record["parent_id"] = final_parent;
    }
  }
  // Parents before children; what never resolves (a cycle) becomes a root.
  std::vector<ordered_json> ordered;
  // Final ids already in the output; a child waits until its parent's id is in here.
  std::set<std::string> taken;
  std::vector<bool> done(records.size(), false);
  // Repeats passes over the list. With A under B, B under C and C a root, the first pass places C,
  // the second B, the third A. A parent placed earlier in the same pass counts at once, so a
  // well-ordered answer needs one pass.
  while (ordered.size() < records.size()) {
    bool progressed = false;
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (done[i]) continue;
      // A reference into `records`, still valid after the push_back below because the record is
      // copied, not moved.
      const ordered_json& parent = records[i]["parent_id"];
      if (parent.is_null() || taken.count(parent.get<std::string>())) {
        done[i] = true;
        taken.insert(records[i]["location_id"].get<std::string>());
        ordered.push_back(records[i]);
        progressed = true;
      }
    }
    // A pass without progress leaves just cycles and whatever hangs below them. All of these
    // become roots together, including a child whose own parent is part of the cycle; this fills
    // `ordered` and ends the loop.
    if (!progressed) {
      for (std::size_t i = 0; i < records.size(); ++i) {
        if (done[i]) continue;
        VLOG_WARN(auto_bible_generator_log(), "location {} is in a parent cycle; stored as a root",
                  records[i]["location_id"].get<std::string>());
        records[i]["parent_id"] = nullptr;
        ordered.push_back(records[i]);
        done[i] = true;
      }
    }
  }
  return ordered;
}

// Stores the dimensions that pass validation. Failures are logged and not thrown, so the author
// still gets the generated answer when saving it fails.
void AutoBibleGenerator::save_worldbuilding(const std::string& novel_id,
                                            const ordered_json& worldbuilding) {
  try {
    ordered_json dimensions = ordered_json::object();
    for (const auto& key : world::world_building_dimension_keys()) {
      // A dimension written as a string, or missing altogether, is left out instead of failing the
      // others.
      if (!worldbuilding.is_object() || !worldbuilding.contains(key) ||
          !worldbuilding[key].is_object())
        continue;
      const ordered_json fields =
          world::validate_complete_dimension_fields(key, worldbuilding[key]);
      // An empty result means the dimension did not pass as complete; it is then not stored in
      // part.
      if (!fields.empty()) dimensions[key] = fields;
    }
    if (worldbuilding_ == nullptr) return;
    // Gives null for a dimension that was left out, so the service receives five arguments
    // whichever ones are valid.
    const auto dimension = [&](const char* key) {
      return dimensions.contains(key) ? dimensions[key] : ordered_json();
    };
    worldbuilding_->update_worldbuilding(novel_id, dimension("core_rules"), dimension("geography"),
                                         dimension("society"), dimension("culture"),
                                         dimension("daily_life"));
  } catch (const std::exception& e) {
    VLOG_WARN(auto_bible_generator_log(), "Failed to save worldbuilding: {}", e.what());
  }
}

// Reads the two sources separately, so a failure of one leaves the other usable; a source that
// failed or has no data goes to the merge as a null pointer.
ordered_json AutoBibleGenerator::load_worldbuilding(const std::string& novel_id) {
  std::optional<domain::bible::Bible> bible;
  std::optional<domain::bible::Worldbuilding> worldbuilding;
  try {
    bible = bible_.load_bible(novel_id);
  } catch (const std::exception& e) {
    VLOG_WARN(auto_bible_generator_log(), "reading the bible of {} failed: {}", novel_id, e.what());
  }
  if (worldbuilding_ != nullptr) {
    try {
      worldbuilding = worldbuilding_->get_worldbuilding(novel_id);
    } catch (const std::exception& e) {
      VLOG_WARN(auto_bible_generator_log(), "reading the worldbuilding of {} failed: {}", novel_id,
                e.what());
    }
  }
  // The pointers refer to the optionals above, which live until this call has returned.
  return world::load_merged_worldbuilding_slices(bible ? &*bible : nullptr,
                                                 worldbuilding ? &*worldbuilding : nullptr);
}

// Returns name and description of the stored characters. No bible or a failed read gives an empty
// array, which renders as an empty character context.
ordered_json AutoBibleGenerator::load_characters(const std::string& novel_id) {
  ordered_json characters = ordered_json::array();
  try {
    const auto bible = bible_.load_bible(novel_id);
    if (!bible) return characters;
    for (const auto& character : bible->characters()) {
      // Each inner pair starts with a string, so the JSON library reads this list as an object and
      // appends one object per character.
      characters.push_back({{"name", character.name}, {"description", character.description}});
    }
  } catch (const std::exception& e) {
    VLOG_WARN(auto_bible_generator_log(), "reading the characters of {} failed: {}", novel_id,
              e.what());
  }
  return characters;
}

// Turns the "relationships" of newly stored characters into triples. The character carrying the
// list is the subject and the named one the object; the reverse direction is stored only if the
// other character lists it too.
void AutoBibleGenerator::generate_character_triples(
    const std::string& novel_id, const std::vector<std::pair<std::string, ordered_json>>& pairs) {
  if (triples_ == nullptr) return;
  std::map<std::string, std::size_t> by_name;
  // Links refer to names while triples need ids, so this leads from name to position. With two
  // equal names the later one wins.
  for (std::size_t i = 0; i < pairs.size(); ++i)
    by_name[json_fields::field_text(pairs[i].second, "name")] = i;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto& [character_id, character] = pairs[i];
    const std::string name = json_fields::field_text(character, "name");
    for (const auto& item : list_of(character, "relationships")) {
      const auto link = read_generated_link(item, pairs, i, &relationship_predicate, "关系");
      if (!link) continue;
      const auto found = by_name.find(link->target);
      // The empty target needs its own test, since a nameless record puts an empty key into
      // by_name. Names outside the batch just stored are dropped.
      if (link->target.empty() || found == by_name.end()) continue;
      const auto& [target_id, target_character] = pairs[found->second];
      save_generated_triple(
          *triples_, novel_id, "character", character_id, target_id, *link,
          ordered_json{{"subject_label", name},
                       {"object_label", link->target},
                       {"subject_importance", infer_character_importance(character)},
                       {"object_importance", infer_character_importance(target_character)}});
    }
  }
}

// The same for the "connections" of locations, with one kind of link left out and location types
// in place of importance ranks.
void AutoBibleGenerator::generate_location_triples(
    const std::string& novel_id, const std::vector<std::pair<std::string, ordered_json>>& pairs) {
  if (triples_ == nullptr) return;
  std::map<std::string, std::size_t> by_name;
  for (std::size_t i = 0; i < pairs.size(); ++i)
    by_name[json_fields::field_text(pairs[i].second, "name")] = i;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto& [location_id, record] = pairs[i];
    const std::string name = json_fields::field_text(record, "name");
    for (const auto& item : list_of(record, "connections")) {
      const auto link = read_generated_link(item, pairs, i, &connection_predicate, "连接");
      if (!link) continue;
      // Catches both sources of the predicate: the constant from connection_predicate and a
      // relation written by the model, which may carry spaces.
      if (text::strip(link->predicate) == "位于")
        continue;  // containment comes from the parent tree
      const auto found = by_name.find(link->target);
      if (link->target.empty() || found == by_name.end()) continue;
      const auto& [target_id, target_record] = pairs[found->second];
      // Importance is the fixed "normal" for places; the free location type is reduced to a fixed
      // kind, so "场景" is stored as "region".
      save_generated_triple(
          *triples_, novel_id, "location", location_id, target_id, *link,
          ordered_json{{"subject_label", name},
                       {"object_label", link->target},
                       {"subject_importance", "normal"},
                       {"subject_location_type",
                        map_location_kind(json_fields::field_text(record, "location_type"))},
                       {"object_importance", "normal"},
                       {"object_location_type", map_location_kind(json_fields::field_text(
                                                    target_record, "location_type"))}});
    }
  }
}

// ---- streams ------------------------------------------------------------

void AutoBibleGenerator::stream_style(const std::string& premise, int target_chapters,
                                      const ItemSink& sink) {
  // Streams the style note as it is written. Errors are not caught here: they reach the caller,
  // and no "done" is sent.
  const domain::Prompt prompt = render_required_bible_prompt(
      "bible-style-convention",
      ordered_json{{"premise", premise}, {"target_chapters", std::to_string(target_chapters)}});
  std::string style;
  const llm::CallTraceScope call_trace(ai::stage_trace("", kBibleStage));
  // The chunks carry the raw text for display, while the closing item carries the cleaned whole,
  // so the caller should store the latter.
  llm_.stream_generate(prompt, style_settings(), [&](std::string_view piece) {
    if (piece.empty()) return true;
    style.append(piece);
    sink(ordered_json{{"type", "chunk"}, {"text", std::string(piece)}});
    return true;
  });
  // The style note is fed into every later prompt: the model's chat around it must not be.
  sink(ordered_json{{"type", "done"}, {"style", llm_json::clean_prose_answer(style)}});
}

// Generates the dimensions one after another, each with up to two attempts, and shows each call
// what is already finished. A dimension that stays incomplete ends the whole stream with an
// exception, so "done" means that all of them are complete.
void AutoBibleGenerator::stream_worldbuilding_full(const std::string& premise, int target_chapters,
                                                   const ItemSink& sink) {
  ordered_json accumulated = ordered_json::object();
  for (const auto& key : world::world_building_dimension_keys()) {
    const auto field_keys = world::schema_field_keys(key);
    // Starts as all fields of the dimension and shrinks to those that did not arrive before a
    // second attempt is made.
    std::set<std::string> missing(field_keys.begin(), field_keys.end());
    // Null is the mark for "not finished" that the attempt loop and the checks below test.
    ordered_json completed;
    std::optional<ModelFailure> call_failure;  // of the last attempt, when the call itself failed
    for (int attempt = 1; attempt <= 2 && completed.is_null(); ++attempt) {
      call_failure.reset();
      // New for each attempt, so half-received JSON of the first answer does not mix with the
      // second. Single fields received so far survive in `accumulated`.
      world::WorldbuildingStreamIncrementalParser parser;
      std::string missing_text;
      ordered_json missing_list = ordered_json::array();
      for (const auto& field : missing) {
        if (!missing_text.empty()) missing_text += "、";
        missing_text += field;
        missing_list.push_back(field);
      }
      // Possible on a second attempt: all fields arrived, yet the dimension failed validation, so
      // none counts as missing.
      if (missing_text.empty()) missing_text = "无";
      // The model sees whole JSON or none: a context cut at a length limit
      // would show it an unbalanced example to imitate.
      std::string prior = dump_unescaped(accumulated, 2);
      // Measured in code points, not bytes, as a Chinese character takes three bytes in UTF-8.
      // Over the limit the model sees just the names of the dimensions in `accumulated`.
      if (text::code_point_length(prior) > kPriorContextChars) {
        std::vector<std::string> done;
        for (const auto& [done_key, fields] : accumulated.items()) done.push_back(done_key);
        prior = "已完成的维度：" + text::join(done, "、") + "（内容从略）";
      }
      ordered_json variables = empty_texts_variables(
          {"novel_title", "genre_major", "genre_theme", "genre_label", "world_preset"});
      variables["premise"] = premise;
      variables["target_chapters"] = target_chapters;
      variables["target_words_per_chapter"] = 0;
      // Describes this dimension's fields alone, while stage_worldbuilding passes the description
      // of all.
      variables["fields_desc"] = world::build_fields_desc_for_prompt({key});
      variables["novel_setup"] =
          "故事创意：" + premise + "\n目标章节数：" + std::to_string(target_chapters);
      // This slot carries the state of the loop: the dimension, the attempt, the missing fields
      // and the results so far.
      variables["genre_opening_profile"] = ordered_json{{"current_dimension", key},
                                                        {"attempt", attempt},
                                                        {"missing_fields", missing_list},
                                                        {"completed_worldbuilding", accumulated}};
      variables["genre_reader_contract"] = ordered_json::object();
      variables["genre_rhythm_constraints"] = ordered_json::object();
      variables["special_requirements"] =
          "本次只生成 `" + key +
          "` 这一个世界观维度；该维度必须是 JSON object，不得写成字符串；必须包含 "
          "fields_desc 列出的所有子字段。缺失字段：" +
          missing_text + "。已完成维度上下文：" + prior;
      const domain::Prompt prompt = render_required_bible_prompt("bible-worldbuilding", variables);
      bool yielded = false;
      try {
        const llm::CallTraceScope call_trace(ai::stage_trace("", kBibleStage));
        llm_.stream_generate(prompt, dimension_settings(), [&](std::string_view piece) {
          sink(ordered_json{{"type", "chunk"}, {"text", std::string(piece)}});
          for (const auto& event : parser.feed(piece)) {
            // The model may write other dimensions as well; their events are dropped, so they
            // neither reach the sink nor overwrite finished ones.
            if (event.value("key", std::string()) != key) continue;
            const std::string type = event.value("type", std::string());
            if (type == "dimension_start") {
              sink(event);
            } else if (type == "field") {
              sink(event);
              const std::string field = event.value("field", std::string());
              const std::string value =
                  event.contains("value") ? json_fields::value_text(event["value"]) : "";
              // Stored as soon as it arrives, so the field outlives a stream that breaks off and
              // counts as present when the missing ones are worked out.
              if (!field.empty() && !value.empty()) accumulated[key][field] = value;
            } else if (type == "dimension") {
              const ordered_json fields = world::validate_complete_dimension_fields(
                  key, event.value("content", ordered_json::object()));
              if (!fields.empty()) {
                // The validated whole replaces the fields collected singly. Setting `completed`
                // also skips the fallback after the stream and ends the attempt loop.
                accumulated[key] = fields;
                completed = fields;
                yielded = true;
                missing.clear();
              }
              sink(ordered_json{{"type", "dimension"}, {"key", key}, {"content", fields}});
            }
          }
          return true;
        });
        // The stream ended without a complete dimension, so the whole text is parsed once more,
        // this time with cleaning and repair.
        if (completed.is_null()) {
          const ordered_json parsed = parser.parse_full_worldbuilding(
              [](const std::string& text) { return bible_json::sanitize_llm_json_output(text); },
              [](const std::string& text) { return bible_json::repair_json_string(text); });
          // Prefers the dimension from the reparsed text, then the fields collected singly, then
          // an empty object; the choice has to pass the same validation as a streamed one.
          ordered_json candidate = parsed.contains(key)        ? parsed[key]
                                   : accumulated.contains(key) ? accumulated[key]
                                                               : ordered_json::object();
          const ordered_json fields = world::validate_complete_dimension_fields(key, candidate);
          if (!fields.empty()) {
            accumulated[key] = fields;
            completed = fields;
            missing.clear();
            if (!yielded)
              sink(ordered_json{{"type", "dimension"}, {"key", key}, {"content", fields}});
          } else {
            // Rebuilt from what has arrived: if a dimension has fields a, b and c and just b came
            // through, a and c are asked for in the next attempt.
            missing.clear();
            for (const auto& field : field_keys) {
              if (!accumulated.contains(key) || !accumulated[key].contains(field))
                missing.insert(field);
            }
            std::string names;
            for (const auto& field : missing) names += (names.empty() ? "" : ",") + field;
            VLOG_WARN(auto_bible_generator_log(),
                      "Worldbuilding dimension incomplete after split generation: dim={} "
                      "attempt={} missing={}",
                      key, attempt, names);
          }
        }
      } catch (const BiblePromptTemplateUnavailable&) {
        // Passed on at once, because a second attempt would render the same template.
        throw;
      } catch (const std::exception& e) {
        // Remembered and not thrown, so the second attempt still runs. If the dimension was
        // already completed when the call failed, this value is not looked at.
        call_failure = classify_model_failure(e);
        VLOG_WARN(auto_bible_generator_log(),
                  "Stream worldbuilding dimension failed: dim={} attempt={} error={}", key, attempt,
                  scrub_secrets(e.what()));
      }
    }
    if (completed.is_null()) {
      // A refused key or an unreachable model is told as such, not as an
      // incomplete dimension; the author reads labels, not field keys.
      if (call_failure) throw ModelFailureError(*call_failure);
      // Looked up for the labels shown to the author; without an entry the raw keys are used.
      const world::ContractDimension* dimension = world::get_worldbuilding_contract().find(key);
      std::vector<std::string> names;
      for (const auto& field : missing) {
        std::string label = field;
        if (dimension) {
          for (const auto& [field_key, field_label] : dimension->fields) {
            if (field_key == field && !field_label.empty()) label = field_label;
          }
        }
        names.push_back(label);
      }
      // With no field missing the content was there but failed validation, so the message asks for
      // longer content instead of listing names.
      throw vellumor::text::RuntimeError(
          "世界观维度「" + (dimension ? dimension->label : key) + "」未按要求生成完整内容，缺少：" +
          (names.empty() ? std::string("足够长的内容") : text::join(names, "、")) + "。请重新生成");
    }
  }
  sink(ordered_json{{"type", "done"}, {"worldbuilding", accumulated}});
}

// Common loop for characters and locations: it collects the text, cuts out each finished array
// item and sends it while the model is still writing. An answer that ends normally without any
// item is no error here; it gives "done" with count 0.
void AutoBibleGenerator::stream_list(const std::string& node_key, const ordered_json& variables,
                                     const char* array_key, const char* item_type,
                                     const ItemSink& sink) {
  const domain::Prompt prompt = render_required_bible_prompt(node_key, variables);
  std::string buffer;
  // Counts the items sent, including salvaged ones. It numbers them from 0 and also decides below
  // whether a failed call still counts as a result.
  std::size_t index = 0;
  std::optional<ModelFailure> call_failure;
  try {
    const llm::CallTraceScope call_trace(ai::stage_trace("", kBibleStage));
    llm_.stream_generate(prompt, plain_settings(), [&](std::string_view piece) {
      buffer.append(piece);
      sink(ordered_json{{"type", "chunk"}, {"text", std::string(piece)}});
      // A loop, because one piece can finish several items. The buffer is cut back to the rest
      // each time, so an item is sent once and the search goes on behind it.
      while (auto next = bible_json::try_extract_next_item(buffer, array_key)) {
        buffer = std::move(next->second);
        sink(ordered_json{
            {"type", item_type}, {"index", index++}, {"content", std::move(next->first)}});
      }
      return true;
    });
  } catch (const std::exception& e) {
    VLOG_WARN(auto_bible_generator_log(), "{} stream failed: {}", array_key,
              scrub_secrets(e.what()));
    // Taken before the salvage, whose own exceptions are swallowed and must not replace the real
    // cause.
    call_failure = classify_model_failure(e);
    // The rest of the buffer may hold items that the step-by-step search could not cut out, so it
    // is cleaned and parsed as a whole. Salvaged items continue the same numbering.
    if (!text::is_blank(buffer)) {
      try {
        const ordered_json salvaged =
            bible_json::parse_llm_json_to_dict(bible_json::sanitize_llm_json_output(buffer));
        for (const auto& item : list_of(salvaged, array_key)) {
          if (item.is_object())
            sink(ordered_json{{"type", item_type}, {"index", index++}, {"content", item}});
        }
      } catch (const std::exception&) {
        // What could not be salvaged is dropped.
      }
    }
  }
  // A call that failed before a single item arrived is told by its cause (a
  // refused key, an unreachable model), not as an answer without items; an
  // answer cut off after some items is no whole list either.
  if (call_failure && (index == 0 || (call_failure->kind == ModelFailureKind::kCutOff ||
                                      call_failure->kind == ModelFailureKind::kRefused))) {
    // Reached after the salvage, so a single rescued item is enough to avoid the first case. Any
    // other kind of failure after, say, 3 items is accepted and ends in "done" with count 3.
    throw ModelFailureError(std::move(*call_failure));
  }
  sink(ordered_json{{"type", "done"}, {"count", index}});
}

// Takes the worldbuilding from the caller instead of loading it, so it also works on content that
// has not been stored yet.
void AutoBibleGenerator::stream_generate_characters(const std::string& premise, int target_chapters,
                                                    const ordered_json& slices,
                                                    const ItemSink& sink) {
  stream_list("bible-characters", characters_prompt_variables(premise, target_chapters, slices),
              "characters", "character", sink);
}

// Likewise gets the characters from the caller, as an array of objects with name and description,
// the shape load_characters returns.
void AutoBibleGenerator::stream_generate_locations(const std::string& premise, int target_chapters,
                                                   const ordered_json& slices,
                                                   const ordered_json& characters,
                                                   const ItemSink& sink) {
  stream_list("bible-locations",
              locations_prompt_variables(premise, target_chapters, slices, characters), "locations",
              "location", sink);
}

}  // namespace vellumor::application
