/*
 * Copies facts of stored novels into the variable hub: the setup fields, and the bible and
 * worldbuilding data when those sources are given. backfill_all and backfill_novel both lead to
 * run_novel, which creates a Run for the novel and passes it through the write_ methods. These
 * shape the values and offer them to Run::attempt, which writes a value only when the hub finds
 * none under that key. Counts and errors gather in one VariableHubBackfillResult that is handed
 * along by reference.
 */
#include "application/ai/variables/variable_hub_backfill.h"

#include <exception>
#include <utility>

#include "common/json/json_fields.h"
#include "common/text/unicode.h"
#include "domain/novel/novel.h"
#include "domain/novel/novel_repository.h"
#include "domain/novel/premise_prefixes.h"
#include "domain/shared/errors.h"
#include "domain/variables/variable_hub_repository.h"
#include "domain/variables/variable_value_rules.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/sqlite_error.h"

namespace vellumor::application {

namespace {

using Json = nlohmann::ordered_json;

const std::shared_ptr<spdlog::logger>& variable_hub_backfill_log() {
  static const auto kLogger = logging::get_logger("application.variable_hub");
  return kLogger;
}

// Missing and null members give empty text; a value that is not a string gives its compact JSON,
// so the number 5 becomes "5".
std::string text_member(const Json& record, const char* member) {
  auto found = record.find(member);
  if (found == record.end() || found->is_null()) return {};
  return found->is_string() ? found->get<std::string>() : found->dump();
}

// The identifier of a stored record: its typed id's value, else its id.
std::string record_id(const Json& record, const char* typed_member) {
  if (auto typed = record.find(typed_member); typed != record.end()) {
    // {"value": "c1"} gives "c1". Once a "value" member is there its text is final, even when
    // empty; a map without it, or an empty string, goes on to the plain "id".
    if (typed->is_object() && typed->contains("value")) return text_member(*typed, "value");
    if (typed->is_string() && !typed->get_ref<const std::string&>().empty())
      return typed->get<std::string>();
  }
  return text_member(record, "id");
}

// Gives each character the same members in the same order, whatever the stored record lacks, so
// readers of the list need not test for them. An absent or empty mental_state becomes "NORMAL".
Json character_map(const Json& character) {
  const std::string mental_state = text_member(character, "mental_state");
  return Json{{"id", record_id(character, "character_id")},
              {"name", text_member(character, "name")},
              {"description", text_member(character, "description")},
              {"relationships", json_fields::member_or(character, "relationships", Json::array())},
              {"public_profile", text_member(character, "public_profile")},
              {"hidden_profile", text_member(character, "hidden_profile")},
              {"reveal_chapter", json_fields::member_or(character, "reveal_chapter", nullptr)},
              {"mental_state", mental_state.empty() ? std::string("NORMAL") : mental_state},
              {"mental_state_reason", text_member(character, "mental_state_reason")},
              {"verbal_tic", text_member(character, "verbal_tic")},
              {"idle_behavior", text_member(character, "idle_behavior")},
              {"core_belief", text_member(character, "core_belief")},
              {"moral_taboos", json_fields::member_or(character, "moral_taboos", Json::array())},
              {"voice_profile", json_fields::member_or(character, "voice_profile", Json::object())},
              {"active_wounds", json_fields::member_or(character, "active_wounds", Json::array())}};
}

Json location_map(const Json& location) {
  // "location_type" takes precedence; "type" is read only when it is missing or empty.
  std::string type = text_member(location, "location_type");
  if (type.empty()) type = text_member(location, "type");
  return Json{{"id", record_id(location, "location_id")},
              {"name", text_member(location, "name")},
              {"description", text_member(location, "description")},
              {"type", type},
              {"parent_id", json_fields::member_or(location, "parent_id", nullptr)}};
}

}  // namespace

nlohmann::ordered_json VariableHubBackfillResult::to_dict() const {
  return Json{{"novels_seen", novels_seen},
              {"novels_backfilled", novels_backfilled},
              {"values_written", values_written},
              {"skipped_existing", skipped_existing},
              {"errors", errors}};
}

// The facts of one novel, written under the write-missing rule.
class VariableHubBackfillService::Run {
 public:
  // A novel with the id "n1" gets the context key "novel_id:n1", used both to look values up and
  // to write them.
  Run(domain::VariableHubValues& hub, VariableHubBackfillResult& result, const domain::Novel& novel)
      : hub_(hub), result_(result), context_key_("novel_id:" + novel.novel_id.value()) {}

  // Has three outcomes: an empty value is passed over without being counted, a key that already
  // has a value raises skipped_existing, and anything else is written. The write_ methods may
  // therefore offer values without checking them first.
  void attempt(const std::string& key, const Json& value, const char* value_type,
               const char* display_name, const char* stage) {
    if (domain::is_empty_variable_value(value)) return;
    // The lookup consults the alias and the global context too, so a value
    // any writer left anywhere visible counts as existing.
    if (hub_.get_value(key, context_key_)) {
      ++result_.skipped_existing;
      return;
    }
    domain::VariableWrite write;
    write.key = key;
    write.value = value;
    write.context_key = context_key_;
    write.source_trace_id = "historical_backfill";
    write.source_node_key = "variable-hub-backfill";
    write.lineage = Json{{"source", "historical_backfill"}};
    write.scope = "novel";
    write.value_type = value_type;
    write.display_name = display_name;
    write.stage = stage;
    hub_.set_value(write);
    // Raised after the write, so a write that throws is not counted.
    ++result_.values_written;
  }

 private:
  // Both references belong to the caller and must outlive the Run, which run_novel ensures by
  // keeping it as a local.
  domain::VariableHubValues& hub_;
  VariableHubBackfillResult& result_;
  const std::string context_key_;
};

// bible and worldbuilding may be null; run_novel then leaves out their facts and still writes the
// setup facts.
VariableHubBackfillService::VariableHubBackfillService(domain::VariableHubValues& hub,
                                                       domain::NovelRepository& novels,
                                                       BibleFactSource* bible,
                                                       WorldbuildingFactSource* worldbuilding)
    : hub_(hub), novels_(novels), bible_(bible), worldbuilding_(worldbuilding) {}

// A failure in one novel is logged and listed, and the loop goes on with the next. Values written
// for that novel before the failure stay in values_written, but novels_backfilled does not rise
// for it.
VariableHubBackfillResult VariableHubBackfillService::backfill_all() {
  VariableHubBackfillResult result;
  for (const domain::Novel& novel : novels_.list_all()) {
    ++result.novels_seen;
    const std::string novel_id = novel.novel_id.value();
    // A novel without an id has no context to write under; it counts as seen and nothing more.
    if (novel_id.empty()) continue;
    try {
      run_novel(novel, result);
    } catch (const std::exception& error) {
      // A full disk or a damaged file fails every novel after this one as
      // well: the caller must answer it as such, not list it as done.
      if (persistence::is_storage_failure(error)) throw;
      VLOG_ERROR(variable_hub_backfill_log(), "Variable Hub backfill failed for novel={}: {}",
                 novel_id, error.what());
      result.errors.push_back(novel_id + ": " + error.what());
    }
  }
  return result;
}

// Passing a result continues an earlier tally, including its novels_seen; without one the count
// starts at one. Passing the novel saves the lookup. An unknown id comes back as an entry in
// errors, while exceptions from run_novel reach the caller, since nothing is caught here as
// backfill_all does.
VariableHubBackfillResult VariableHubBackfillService::backfill_novel(
    const std::string& novel_id, std::optional<VariableHubBackfillResult> result,
    const domain::Novel* novel) {
  VariableHubBackfillResult run_result;
  if (result) {
    run_result = std::move(*result);
  } else {
    run_result.novels_seen = 1;
  }
  // Declared outside the branch because `novel` points into it until run_novel has returned.
  std::optional<domain::Novel> loaded;
  if (novel == nullptr) {
    loaded = novels_.get_by_id(domain::NovelId(novel_id));
    if (!loaded) {
      run_result.errors.push_back(novel_id + ": " + domain::not_found_message("Novel", novel_id));
      return run_result;
    }
    novel = &*loaded;
  }
  run_novel(*novel, run_result);
  return run_result;
}

void VariableHubBackfillService::run_novel(const domain::Novel& novel,
                                           VariableHubBackfillResult& result) {
  // The result may already hold counts from earlier novels, so only the difference tells whether
  // this one gained anything: going from 40 to 43 raises novels_backfilled by one, staying at 40
  // does not.
  const int written_before = result.values_written;
  Run run(hub_, result, novel);
  write_setup_facts(novel, run);
  // The flag is a member of the service, so a run over many novels logs this warning once and not
  // for each novel.
  if ((bible_ == nullptr || worldbuilding_ == nullptr) && !warned_unavailable_) {
    warned_unavailable_ = true;
    VLOG_WARN(variable_hub_backfill_log(),
              "Variable Hub backfill: {}{} unavailable; only setup facts are written",
              bible_ == nullptr ? "bible store " : "",
              worldbuilding_ == nullptr ? "worldbuilding store " : "");
  }
  if (bible_ != nullptr) {
    // A store that has nothing for this novel returns an empty optional, and its facts are skipped
    // without an error.
    if (auto bible = bible_->find_bible(novel.novel_id.value())) write_bible_facts(*bible, run);
  }
  if (worldbuilding_ != nullptr) {
    if (auto dimensions = worldbuilding_->find_dimensions(novel.novel_id.value())) {
      write_worldbuilding_facts(*dimensions, run);
    }
  }
  if (result.values_written > written_before) ++result.novels_backfilled;
}

void VariableHubBackfillService::write_setup_facts(const domain::Novel& novel, Run& run) {
  run.attempt("novel.setup.title", novel.title, "string", "名称", "setup");
  // The prefixes are stripped before the value is offered, so the hub receives the premise without
  // them.
  run.attempt("novel.setup.premise", domain::strip_generated_premise_prefixes(novel.premise),
              "string", "设定", "setup");
  run.attempt("novel.setup.target_chapters", novel.target_chapters, "integer", "章节数量", "setup");
  run.attempt("novel.setup.target_words_per_chapter", novel.target_words_per_chapter, "integer",
              "每章字数", "setup");
  const auto& prefs = novel.generation_prefs;
  const std::string genre = text::strip(prefs.locked_genre);
  if (!genre.empty()) {
    std::vector<std::string> parts;
    // Blank pieces are dropped before the split into major and theme: "A / B / C" gives the label
    // "A / B / C", the major "A" and the theme "B / C". With a single piece the theme is empty,
    // and attempt leaves it out. A genre of slashes alone still gives a label but no major.
    for (const std::string& part : text::split(genre, "/")) {
      std::string trimmed = text::strip(part);
      if (!trimmed.empty()) parts.push_back(std::move(trimmed));
    }
    run.attempt("novel.setup.genre_label", genre, "string", "类型", "setup");
    run.attempt("novel.setup.genre_major", parts.empty() ? std::string() : parts.front(), "string",
                "大类", "setup");
    const std::string theme =
        parts.size() < 2
            ? std::string()
            : text::join(std::vector<std::string>(parts.begin() + 1, parts.end()), " / ");
    run.attempt("novel.setup.genre_theme", theme, "string", "主题", "setup");
  }
  // Holds pointers to the strings inside the novel's preferences to avoid copying them, so the
  // table is valid only while `novel` is, which covers this call.
  const std::pair<const char*, std::pair<const std::string*, const char*>> kChoices[] = {
      {"novel.setup.world_preset", {&prefs.locked_world_preset, "基调"}},
      {"novel.setup.story_structure", {&prefs.locked_story_structure, "剧情结构"}},
      {"novel.setup.pacing_control", {&prefs.locked_pacing_control, "节奏把控"}},
      {"novel.setup.writing_style", {&prefs.locked_writing_style, "写作风格"}},
      {"novel.setup.special_requirements", {&prefs.locked_special_requirements, "特殊要求"}},
  };
  for (const auto& [key, choice] : kChoices) {
    const std::string value = text::strip(*choice.first);
    // The value is trimmed before the test, so a preference made of blanks alone is not offered.
    if (!value.empty()) run.attempt(key, value, "string", choice.second, "setup");
  }
}

void VariableHubBackfillService::write_bible_facts(const BibleFacts& bible, Run& run) {
  Json characters = Json::array();
  for (const Json& character : bible.characters) {
    Json mapped = character_map(character);
    // The name is the one required member: a record without it is left out of the list. The
    // reference access relies on character_map storing the name as a string in every case.
    if (!mapped["name"].get_ref<const std::string&>().empty())
      characters.push_back(std::move(mapped));
  }
  Json locations = Json::array();
  for (const Json& location : bible.locations) {
    Json mapped = location_map(location);
    if (!mapped["name"].get_ref<const std::string&>().empty())
      locations.push_back(std::move(mapped));
  }
  std::vector<std::string> style_lines;
  for (const auto& note : bible.style_notes) {
    const std::string content = text::strip(note.content);
    if (content.empty()) continue;
    // A note without a category would start with ": "; stripping those characters turns ": keep it
    // short" into "keep it short".
    style_lines.push_back(text::strip_chars(text::strip(note.category) + ": " + content, ": "));
  }
  run.attempt("novel.characters.list", characters, "list", "角色列表", "characters");
  // The first named character in stored order is taken as the protagonist. The test guards the
  // access to element 0. Each key is checked on its own in attempt, so the protagonist can still
  // be written when the list already exists.
  if (!characters.empty())
    run.attempt("novel.characters.protagonist", characters[0], "object", "主角", "characters");
  run.attempt("novel.locations.list", locations, "list", "地点列表", "locations");
  if (!style_lines.empty())
    run.attempt("novel.style.guide", text::join(style_lines, "\n"), "string", "文风公约", "setup");
}

void VariableHubBackfillService::write_worldbuilding_facts(const Json& dimensions, Run& run) {
  if (!dimensions.is_object()) return;
  // The dimensions are stored twice: composed under "novel.worldbuilding", and one by one under
  // that name plus the dimension key. Each entry has its own existence check, so a later run can
  // fill in a single missing dimension.
  const Json aggregate = domain::compose_worldbuilding_dimensions(dimensions);
  if (!aggregate.empty())
    run.attempt("novel.worldbuilding", aggregate, "object", "世界观", "worldbuilding");
  // Paired by index with domain::kWorldBuildingDimensionKeys, so both must keep the same order and
  // length; a change to the keys needs the matching change here.
  static const char* const kDisplayNames[] = {"核心法则", "地理生态", "社会结构", "历史文化",
                                              "沉浸感细节"};
  for (std::size_t index = 0; index < domain::kWorldBuildingDimensionKeys.size(); ++index) {
    const std::string dimension(domain::kWorldBuildingDimensionKeys[index]);
    auto value = dimensions.find(dimension);
    // A dimension that is missing or not a map gets no entry of its own, and the others are still
    // offered.
    if (value == dimensions.end() || !value->is_object()) continue;
    run.attempt("novel.worldbuilding." + dimension, *value, "object", kDisplayNames[index],
                "worldbuilding");
  }
}

}  // namespace vellumor::application
