/*
 * Gathers the context of one chapter scene and has a language model write its prose.
 * SceneGenerationContextProvider::build loads the earlier scenes and the bible, which the caller
 * hands to generate_scene. That method runs the optional director, uses its analysis to search the
 * novel's vector collection, and renders the findings as text blocks into a single prompt. Missing
 * earlier scenes stop the work with an exception, while a failed vector search only costs the
 * prompt its retrieved passages.
 */
#include "application/scenes/scene_generation.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "domain/bible/bible_repository.h"
#include "domain/chapter/chapter_repository.h"
#include "domain/ports/embedding_service.h"
#include "domain/ports/llm_service.h"
#include "domain/ports/vector_store.h"
#include "domain/structure/chapter_scene_repository.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/prompts/registry/prompt_utils.h"
#include "infrastructure/vectors/collection_names.h"

namespace vellumor::application::scenes {

namespace {

using Json = nlohmann::ordered_json;

// The local static fetches the logger on first use, so it does not depend on the order in which
// globals are initialised.
auto& scene_generation_log() {
  static auto log = logging::get_logger("application.scenes");
  return log;
}

// The text limits are in code points, so a Chinese character counts as one. kRetrievedHits is a
// number of search results.
constexpr std::size_t kPreviousSceneChars = 200;
constexpr std::size_t kAnchorChars = 160;
constexpr std::size_t kRetrievedChars = 240;
constexpr int kRetrievedHits = 8;

// An absent value and an empty one both show as "未指定" in the prompt.
std::string or_unset(const std::optional<std::string>& value) {
  return value && !value->empty() ? *value : std::string("未指定");
}

// A value of another type, such as a number, is treated like a missing key instead of raising a
// JSON type error.
std::string payload_text(const Json& payload, const char* key) {
  const auto found = payload.find(key);
  return found != payload.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Prefers a ready text field in the order listed. Without one, it joins the parts of a triple, so
// subject "张三", predicate "师从" and object "李四" give "张三 师从 李四". An empty result makes
// retrieve_context drop the hit.
std::string hit_text(const Json& payload) {
  for (const char* key : {"text", "summary", "description", "content"}) {
    const std::string value = text::strip(payload_text(payload, key));
    if (!value.empty()) return value;
  }
  std::vector<std::string> parts;
  for (const char* key : {"subject", "predicate", "object"}) {
    const std::string value = payload_text(payload, key);
    if (!value.empty()) parts.push_back(value);
  }
  return text::join(parts, " ");
}

// The order of the tests matters. An explicit kind goes first, so a chapter summary that mentions
// "伏笔" stays under "chapters". The foreshadowing words come before the triple test, so a triple
// containing one is not filed as a plain fact.
std::string section_of(const Json& payload) {
  const std::string kind = text::to_lower(payload_text(payload, "kind"));
  if (kind == "chapter_summary") return "chapters";
  if (kind == "bible_snippet") return "bible_snippets";
  std::vector<std::string> parts;
  for (const char* key : {"kind", "subject_type", "object_type", "subject", "predicate", "object",
                          "text", "description"}) {
    parts.push_back(payload_text(payload, key));
  }
  // Lower-casing lets "Foreshadow" match the English marker.
  const std::string joined = text::to_lower(text::join(parts, " "));
  for (const char* marker : {"foreshadow", "伏笔", "暗线"}) {
    if (joined.find(marker) != std::string::npos) return "foreshadowings";
  }
  if (payload.contains("triple_id") || payload.contains("subject")) return "facts";
  return "snippets";
}

// Every section is created up front. generate_scene reads "foreshadowings" through operator[] on a
// const object, which in nlohmann::json requires the key to exist.
Json empty_retrieval() {
  Json result = Json::object();
  for (const char* key : {"characters", "locations", "foreshadowings", "chapters", "bible_snippets",
                          "facts", "snippets"}) {
    result[key] = Json::array();
  }
  return result;
}

}  // namespace

SceneGenerationContextProvider::SceneGenerationContextProvider(
    std::shared_ptr<domain::ChapterSceneRepository> scenes,
    std::shared_ptr<domain::ChapterRepository> chapters,
    std::shared_ptr<domain::bible::BibleRepository> bibles)
    : scenes_(std::move(scenes)), chapters_(std::move(chapters)), bibles_(std::move(bibles)) {}

SceneGenerationContext SceneGenerationContextProvider::build(const std::string& chapter_id,
                                                             int scene_index) const {
  SceneGenerationContext context;
  // The first scene, index 0, has nothing before it and so needs no scene store.
  if (scene_index > 0) {
    if (!scenes_) throw MissingPreviousSceneContextError("缺少章节场景仓储，无法读取前置场景正文");
    std::map<int, std::string> texts;
    for (const auto& scene : scenes_->get_by_chapter(chapter_id)) {
      // A scene with blank text is left out of the map and therefore reported as missing. If two
      // scenes share an order_index, the later one with text replaces the earlier.
      const std::string content = text::strip(scene.content.value_or(""));
      if (!content.empty()) texts[scene.order_index] = content;
    }
    std::vector<std::string> missing;
    // Goes through all indexes before throwing, so the message names every gap: for scene_index 3
    // with only scene 1 written, it lists "0、2". Counting upwards also keeps previous_scenes in
    // story order.
    for (int index = 0; index < scene_index; ++index) {
      const auto found = texts.find(index);
      if (found == texts.end()) {
        missing.push_back(std::to_string(index));
      } else {
        context.previous_scenes.push_back(found->second);
      }
    }
    if (!missing.empty()) {
      throw MissingPreviousSceneContextError(fmt::format(
          "缺少前置场景正文：索引 {}。请先生成并保存前置场景。", text::join(missing, "、")));
    }
  }
  // The bible is optional. With either store null or the chapter not found, it stays unset and the
  // scene can still be generated.
  if (chapters_ && bibles_) {
    if (const auto chapter = chapters_->get_by_id(domain::ChapterId(chapter_id))) {
      context.bible = bibles_->get_by_novel_id(chapter->novel_id);
    }
  }
  return context;
}

SceneGenerationService::SceneGenerationService(std::shared_ptr<domain::LLMService> llm,
                                               SceneDirector director,
                                               std::shared_ptr<domain::VectorStore> vectors,
                                               std::shared_ptr<domain::EmbeddingService> embeddings)
    : llm_(std::move(llm)),
      director_(std::move(director)),
      vectors_(std::move(vectors)),
      embeddings_(std::move(embeddings)) {}

std::string previous_scenes_block(const std::vector<std::string>& previous_scenes) {
  // Keeps the last two scenes. With five, first is 3, so scenes 3 and 4 are shown, labelled 1 and
  // 2. The size test avoids unsigned wrap-around when there are fewer than two.
  const std::size_t first = previous_scenes.size() > 2 ? previous_scenes.size() - 2 : 0;
  std::vector<std::string> lines;
  for (std::size_t i = first; i < previous_scenes.size(); ++i) {
    const std::string& scene = previous_scenes[i];
    // The dots mark a real cut: a scene of exactly 200 code points is shown whole without them.
    const bool long_scene = text::code_point_length(scene) > kPreviousSceneChars;
    lines.push_back(fmt::format("场景 {}：\n{}{}", i - first + 1,
                                text::head(scene, kPreviousSceneChars), long_scene ? "..." : ""));
  }
  return text::join(lines, "\n");
}

std::string bible_context_block(const std::optional<domain::bible::Bible>& bible,
                                const std::string& pov_character) {
  if (!bible) return "";
  std::vector<std::string> lines;
  if (!bible->characters().empty()) {
    lines.push_back("可见人物锚点：");
    // This limit covers the first six characters, including any skipped below for having neither
    // name nor profile. The location and world-setting loops count only the lines they write.
    const std::size_t count = std::min<std::size_t>(6, bible->characters().size());
    for (std::size_t i = 0; i < count; ++i) {
      const auto& character = bible->characters()[i];
      // Only what every point of view may know: never the hidden profile.
      const std::string& profile = character.profile.public_profile.empty()
                                       ? character.description
                                       : character.profile.public_profile;
      if (character.name.empty() && profile.empty()) continue;
      lines.push_back("- " + character.name +
                      (character.name == pov_character ? "（当前 POV）" : "") + "：" +
                      text::head(profile, kAnchorChars));
    }
  }
  if (!bible->locations().empty()) {
    lines.push_back("地点锚点：");
    int shown = 0;
    for (const auto& location : bible->locations()) {
      if (shown == 5) break;
      if (location.name().empty() && location.description().empty()) continue;
      lines.push_back("- " + location.name() + "：" +
                      text::head(location.description(), kAnchorChars));
      ++shown;
    }
  }
  if (!bible->world_settings().empty()) {
    lines.push_back("世界规则：");
    int shown = 0;
    for (const auto& setting : bible->world_settings()) {
      if (shown == 4) break;
      if (setting.name().empty() && setting.description().empty()) continue;
      lines.push_back("- " + setting.name() + "：" +
                      text::head(setting.description(), kAnchorChars));
      ++shown;
    }
  }
  return text::join(lines, "\n");
}

// Foreshadowings are not among the sections because generate_scene puts them in a prompt block of
// their own. The order of the list is the order in the prompt.
std::string retrieved_context_block(const Json& retrieved) {
  std::vector<std::string> lines;
  const std::vector<std::pair<const char*, const char*>> sections = {
      {"chapters", "相关章节摘要"},
      {"bible_snippets", "相关设定片段"},
      {"facts", "相关事实"},
      {"snippets", "相关记忆片段"}};
  for (const auto& [key, title] : sections) {
    const auto found = retrieved.find(key);
    // An absent or empty section is passed over before its title is written, so it leaves no bare
    // heading.
    if (found == retrieved.end() || found->empty()) continue;
    lines.push_back(std::string(title) + "：");
    int shown = 0;
    for (const auto& item : *found) {
      if (shown == 3) break;
      const std::string body = item.value("text", "");
      if (body.empty()) continue;
      lines.push_back("- " + text::head(body, kRetrievedChars));
      ++shown;
    }
  }
  return text::join(lines, "\n");
}

// Embeds a query made from the scene and its analysis, searches the novel's collection, and files
// each usable hit under the section chosen by section_of.
Json SceneGenerationService::retrieve_context(
    const domain::Scene& scene, const SceneAnalysis& analysis,
    const std::optional<domain::bible::Bible>& bible) const {
  Json result = empty_retrieval();
  // The bible is needed for its novel id, which selects the collection to search.
  if (!vectors_ || !embeddings_ || !bible || bible->novel_id().value().empty()) return result;
  try {
    const std::string collection =
        vectors::novel_collection_name(bible->novel_id().value(), "chunks");
    if (!vectors_->has_collection(collection)) return result;
    std::vector<std::string> parts;
    // Empty parts are dropped so that they add no stray spaces to the embedded query.
    for (const std::string& part :
         {scene.title, scene.goal, scene.pov_character, scene.location.value_or(""),
          scene.tone.value_or(""), text::join(analysis.characters, " "),
          text::join(analysis.locations, " ")}) {
      if (!part.empty()) parts.push_back(part);
    }
    const auto hits =
        vectors_->search(collection, embeddings_->embed(text::join(parts, " ")), kRetrievedHits);
    for (const auto& hit : hits) {
      if (!hit.payload.is_object() || hit.payload.empty()) continue;
      const std::string body = hit_text(hit.payload);
      if (body.empty()) continue;
      // The score and the raw payload travel with the text for callers of this public method. The
      // prompt blocks do not use them.
      Json item = {{"text", body}, {"score", hit.score}, {"payload", hit.payload}};
      const std::string section = section_of(hit.payload);
      // generate_scene reads foreshadowings by "description", so the text is stored under that key
      // too.
      if (section == "foreshadowings") item["description"] = body;
      result[section].push_back(std::move(item));
    }
  } catch (const std::exception& error) {
    VLOG_WARN(scene_generation_log(), "场景向量检索失败，已跳过：{}", error.what());
    // Returns a fresh result, so a failure partway through the hits does not leave half-filled
    // sections.
    return empty_retrieval();
  }
  return result;
}

std::string SceneGenerationService::generate_scene(
    const domain::Scene& scene, int chapter_number, const std::vector<std::string>& previous_scenes,
    const std::optional<domain::bible::Bible>& bible) const {
  SceneAnalysis analysis;
  // The director runs before retrieval because the names it finds become part of the search query.
  // Its exceptions are not caught here, so a failing director ends the generation.
  if (director_) analysis = director_(chapter_number, scene.title + "\n" + scene.goal);
  const Json retrieved = retrieve_context(scene, analysis, bible);

  // Only the parts the director filled in get a line. With no director the block is empty.
  std::vector<std::string> analysis_lines;
  if (!analysis.characters.empty())
    analysis_lines.push_back("涉及角色：" + text::join(analysis.characters, ", "));
  if (!analysis.locations.empty())
    analysis_lines.push_back("涉及地点：" + text::join(analysis.locations, ", "));
  if (!analysis.emotional_state.empty())
    analysis_lines.push_back("情绪状态：" + analysis.emotional_state);

  std::string foreshadowing;
  if (!retrieved["foreshadowings"].empty()) {
    foreshadowing = "相关伏笔：\n";
    int shown = 0;
    for (const auto& item : retrieved["foreshadowings"]) {
      // Lets three items through: shown is 0, 1 and 2 for them, and the fourth finds 3 and stops
      // the loop.
      if (shown++ == 3) break;
      foreshadowing += "- " + item.value("description", "") + "\n";
    }
  }

  // Each block arrives as finished text, already cut to its limits, and may be empty. The POV name
  // is also passed to bible_context_block, which marks that character's line.
  const domain::Prompt prompt = infrastructure::prompts::render_required_prompt(
      "scene-generation",
      Json{{"title", scene.title},
           {"goal", scene.goal},
           {"pov_character", scene.pov_character},
           {"location", or_unset(scene.location)},
           {"tone", or_unset(scene.tone)},
           {"estimated_words", std::to_string(scene.estimated_words)},
           {"analysis_block", text::join(analysis_lines, "\n")},
           {"previous_scenes_block", previous_scenes_block(previous_scenes)},
           {"foreshadowing_block", foreshadowing},
           {"bible_context_block", bible_context_block(bible, scene.pov_character)},
           {"retrieved_context_block", retrieved_context_block(retrieved)}});
  domain::GenerationConfig config("", domain::kDefaultMaxOutputTokens, 0.8);
  config.continue_cut_prose = true;  // a scene stopped midway is continued where it stopped
  return text::strip(llm_->generate(prompt, config).content);
}

}  // namespace vellumor::application::scenes
