/*
 * Serves one generated line of dialogue, the manuscript's dialogue lines, and the reading and
 * editing of a character's voice anchor. The generation and anchor handlers load the book's bible
 * and find the character in it through named_character, whose missing-record errors are raised
 * outside the blocks that turn failures into a logged 500. Generation then lays the request's
 * anchor values over the bible's, adds recent lines and the whole cast, asks the model and cleans
 * its answer. A found character is a pointer or reference into the loaded bible, so that bible
 * must stay alive and unchanged while it is used.
 */
#include "interfaces/api/sandbox/sandbox_routes.h"

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "application/bible/bible_service.h"
#include "application/ports/narrative_state_services.h"
#include "application/sandbox/sandbox_dialogue_service.h"
#include "common/text/whole_message.h"
#include "domain/ports/llm_service.h"
#include "domain/shared/errors.h"
#include "infrastructure/logging/logger.h"
#include "interfaces/container/providers/infrastructure_providers.h"
#include "interfaces/container/providers/narrative_state_providers.h"
#include "interfaces/container/providers/world_providers.h"
#include "interfaces/http/http_error.h"

namespace vellumor::interfaces {

namespace {

using Json = nlohmann::ordered_json;
using namespace schema;
using application::sandbox::SandboxDialogueServiceImpl;

// The logger is fetched on the first call and kept in a function-local static, whose
// initialisation is thread-safe.
auto& sandbox_routes_log() {
  static auto logger = logging::get_logger("interfaces.sandbox_routes");
  return logger;
}

// The client gets this fixed text when reading the bible or generating fails, while the
// exception's own text goes to the log.
constexpr const char* kGenerationFailed = "生成对白失败，请重试，或在「模型设置」中换用其他模型";
constexpr int kDialogueMaxTokens = 240;
constexpr double kDialogueTemperature = 0.85;

// The bible character map of that id, or nullptr.
const Json* sandbox_find_character(const Json& bible, const std::string& character_id) {
  // Both checks come before the loop because operator[] on a const object must not be given a key
  // it lacks. A bible without a character array simply holds no character.
  if (!bible.contains("characters") || !bible["characters"].is_array()) return nullptr;
  for (const auto& character : bible["characters"]) {
    // The first match wins if an id occurs twice. The pointer leads into the caller's bible and is
    // not a copy.
    if (character.value("id", std::string()) == character_id) return &character;
  }
  return nullptr;
}

// A missing key, a null, a value of another type and an empty text all end in the fallback. So a
// character whose mental_state is "" or null reads as "NORMAL".
std::string sandbox_field(const Json& character, const char* key, const char* fallback) {
  const Json value = character.value(key, Json());
  const std::string text = value.is_string() ? value.get<std::string>() : "";
  return text.empty() ? fallback : text;
}

Json sandbox_anchor(const Json& character, const std::string& character_id) {
  return Json{{"character_id", character_id},
              {"character_name", sandbox_field(character, "name", "")},
              {"mental_state", sandbox_field(character, "mental_state", "NORMAL")},
              {"verbal_tic", sandbox_field(character, "verbal_tic", "")},
              {"idle_behavior", sandbox_field(character, "idle_behavior", "")}};
}

// The request's value where it has one (an empty text is a value), else the bible's.
std::string sandbox_anchor_value(const Json& body, const char* key, const Json& character,
                                 const char* fallback) {
  // A null or a non-string falls through to the bible. With a verbal tic in the bible, a request
  // sending "" silences it for this line, while one sending null or leaving the key out keeps it.
  if (body.contains(key) && body[key].is_string()) return body[key].get<std::string>();
  return sandbox_field(character, key, fallback);
}

// The character the author named, from the book's bible; a book without a
// bible and a character it does not hold are both missing records.
const Json& named_character(const std::optional<Json>& bible, const std::string& novel_id,
                            const std::string& character_id) {
  // The result refers into the value held by the optional, so callers keep the bible in a named
  // local rather than passing a temporary.
  if (!bible) throw domain::BibleNotFoundError(novel_id);
  const Json* character = sandbox_find_character(*bible, character_id);
  if (character == nullptr) throw domain::EntityNotFoundError("Character", character_id);
  return *character;
}

http::Response generate_dialogue(http::Request& request) {
  const Json& body = request.json();
  // These three are read without a presence check, relying on the route's body schema, which
  // declares them as non-optional strings. The anchor fields are optional there and go through
  // sandbox_anchor_value instead.
  const std::string novel_id = body["novel_id"].get<std::string>();
  const std::string character_id = body["character_id"].get<std::string>();
  const std::string scene_prompt = body["scene_prompt"].get<std::string>();
  // Declared outside the block because the character pointer below leads into it until the
  // response is built.
  std::optional<Json> bible;
  try {
    bible = providers::get_bible_service()->get_bible_by_novel(novel_id);
  } catch (const std::exception& error) {
    VLOG_ERROR(sandbox_routes_log(), "Error generating dialogue: {}", error.what());
    throw http::HttpError(500, kGenerationFailed);
  }
  // Kept between the two blocks, so a missing bible or character leaves as its own error and is
  // neither logged nor turned into a 500 here.
  const Json* character = &named_character(bible, novel_id, character_id);
  try {
    const std::string name = sandbox_field(*character, "name", "");
    const std::string mental_state =
        sandbox_anchor_value(body, "mental_state", *character, "NORMAL");
    const std::string verbal_tic = sandbox_anchor_value(body, "verbal_tic", *character, "");
    const std::string idle_behavior = sandbox_anchor_value(body, "idle_behavior", *character, "");
    // The character is found by id, but the past lines are asked for by display name, with 4 as
    // the limit argument.
    const auto recent = providers::get_sandbox_dialogue_service()->get_recent_character_dialogues(
        novel_id, name, 4);
    // The characters are copied into a vector because the prompt builder takes a pointer to one.
    // The key is known to be an array by now, since named_character found an entry in it.
    std::vector<Json> all_characters((*bible)["characters"].begin(), (*bible)["characters"].end());
    const domain::Prompt prompt = SandboxDialogueServiceImpl::build_dialogue_generation_prompt(
        *character, scene_prompt, mental_state, verbal_tic, idle_behavior, &all_characters, recent);
    // The configuration replaces the asked budget with the port's fixed maximum.
    const domain::GenerationConfig config("", kDialogueMaxTokens, kDialogueTemperature);
    const auto result = providers::get_llm_service()->generate(prompt, config);
    const std::string line =
        SandboxDialogueServiceImpl::clean_generated_dialogue(result.content, name);
    // Cleaning can leave nothing of the model's answer. This throw lands in the last handler
    // below, so an empty line is logged and answered like any other generation failure.
    if (line.empty()) throw std::runtime_error("LLM returned empty dialogue content");
    return http::Response::json(Json{{"dialogue", line}, {"character_name", name}});
  } catch (const http::HttpError&) {
    // The first matching handler wins, so these two rethrows must stay ahead of the std::exception
    // one, or the errors would lose their own status and text.
    throw;
  } catch (const domain::EntityNotFoundError&) {
    throw;
  } catch (const std::exception& error) {
    VLOG_ERROR(sandbox_routes_log(), "Error generating dialogue: {}", error.what());
    throw http::HttpError(500, kGenerationFailed);
  }
}

}  // namespace

http::RouteGroup build_sandbox_routes(const AppContext& /*context*/) {
  http::RouteGroup group("/novels");

  // Registered before the novel routes of this group: "sandbox" is no novel id.
  group.post("/sandbox/generate-dialogue", &generate_dialogue)
      .body(object("GenerateDialogueRequest", {{"novel_id", string()},
                                               {"character_id", string()},
                                               {"scene_prompt", string()},
                                               {"mental_state", string().optional()},
                                               {"verbal_tic", string().optional()},
                                               {"idle_behavior", string().optional()}}))
      .runs_long();

  group
      .get("/{novel_id}/sandbox/dialogue-whitelist",
           [](http::Request& request) {
             // An absent chapter or speaker is passed on as an empty optional, which leaves that
             // filter unset.
             const std::string novel_id = request.path_text("novel_id");
             std::optional<int> chapter;
             if (auto value = request.query_int("chapter_number"))
               chapter = static_cast<int>(*value);
             const std::optional<std::string> speaker = request.query_text("speaker");
             try {
               const auto entries =
                   providers::get_sandbox_dialogue_service()->get_dialogue_whitelist(
                       novel_id, chapter, speaker);
               Json dialogues = Json::array();
               for (const auto& entry : entries)
                 dialogues.push_back(application::sandbox::dialogue_entry_to_json(entry));
               // The total is the number of entries returned for the given chapter and speaker,
               // not a count over the whole book.
               return http::Response::json(
                   Json{{"dialogues", std::move(dialogues)}, {"total_count", entries.size()}});
             } catch (const std::exception& error) {
               VLOG_ERROR(sandbox_routes_log(), "Error retrieving dialogue whitelist: {}",
                          error.what());
               throw http::HttpError(500,
                                     "未能读取对白白名单，请稍后重试；如果反复出现，请查看日志");
             }
           })
      .query("chapter_number", integer().ge(1).optional())
      .query("speaker", string().optional());

  group.get("/{novel_id}/sandbox/character/{character_id}/anchor", [](http::Request& request) {
    const std::string novel_id = request.path_text("novel_id");
    const std::string character_id = request.path_text("character_id");
    std::optional<Json> bible;
    // Just the bible read is guarded: its failure is a logged 500, while the missing records
    // raised by named_character below pass through unchanged.
    try {
      bible = providers::get_bible_service()->get_bible_by_novel(novel_id);
    } catch (const std::exception& error) {
      VLOG_ERROR(sandbox_routes_log(), "Error fetching character anchor: {}", error.what());
      throw http::HttpError(500,
                            "未能读取故事圣经中的角色设定，请稍后重试；如果反复出现，请查看日志");
    }
    return http::Response::json(
        sandbox_anchor(named_character(bible, novel_id, character_id), character_id));
  });

  group
      .patch("/{novel_id}/sandbox/character/{character_id}/anchor",
             [](http::Request& request) {
               const std::string novel_id = request.path_text("novel_id");
               const std::string character_id = request.path_text("character_id");
               const Json& body = request.json();
               auto bibles = providers::get_bible_service();
               // Checked first, so an unknown character changes nothing.
               const auto bible = bibles->get_bible_by_novel(novel_id);
               // Called for its exceptions alone; the returned character is not used.
               named_character(bible, novel_id, character_id);
               // All three anchors are passed on each time, so a field left out of the body is
               // sent as its default and not as "unchanged". A body with just a verbal_tic also
               // sends "NORMAL" and an empty idle_behavior.
               const Json updated = bibles->update_character_voice_anchors(
                   novel_id, character_id, body.value("mental_state", std::string("NORMAL")),
                   body.value("verbal_tic", std::string()),
                   body.value("idle_behavior", std::string()));
               // Built from what the update returned, through the same fallbacks as the read
               // route: an empty mental_state in it is answered as "NORMAL".
               return http::Response::json(sandbox_anchor(updated, character_id));
             })
      .body(object("UpdateCharacterAnchorRequest",
                   {{"mental_state", string().default_value("NORMAL")},
                    {"verbal_tic", string().default_value("")},
                    {"idle_behavior", string().default_value("")}}));

  return group;
}

}  // namespace vellumor::interfaces
