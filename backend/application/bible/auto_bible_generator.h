#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/ports/prompt.h"

namespace vellumor::domain {
class LLMService;
}
namespace vellumor::infrastructure::prompts {
class PromptRegistry;
}
namespace vellumor::persistence {
class SqliteTripleRepository;
}

namespace vellumor::application {

class BibleService;
namespace world {
class WorldbuildingService;
}

// A prompt node the bible generation needs is missing or cannot be rendered.
class BiblePromptTemplateUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes a novel's story bible with the model from its premise, stage by
// stage ("worldbuilding" with the style convention, "characters",
// "locations", or "all" in one call), each stage building on what the
// earlier ones stored, and derives relationship triples from what it saved.
// Every prompt comes from the prompt library; a missing node stops the
// stage with BiblePromptTemplateUnavailable.
//
// The streaming operations hand the model's text on chunk by chunk, with
// each parsed result as soon as it is complete, to an item sink; they store
// nothing (the bible generation stream stores what they yield).
//
// Thread safety: built per request; the collaborators must outlive it.
class AutoBibleGenerator {
 public:
  // Receives one item (a map with "type") at a time.
  using ItemSink = std::function<void(const nlohmann::ordered_json& item)>;

  // `worldbuilding` and `triples` are optional: without them the worldbuilding
  // document is neither read nor saved, and no triples are derived.
  AutoBibleGenerator(domain::LLMService& llm, BibleService& bible,
                     world::WorldbuildingService* worldbuilding,
                     persistence::SqliteTripleRepository* triples,
                     infrastructure::prompts::PromptRegistry* registry = nullptr)
      : llm_(llm),
        bible_(bible),
        worldbuilding_(worldbuilding),
        triples_(triples),
        registry_(registry) {}

  domain::LLMService& llm_service() { return llm_; }
  BibleService& bible_service() { return bible_; }
  bool has_triples() const { return triples_ != nullptr; }

  // Runs one stage and returns the generated data. Throws std::invalid_argument
  // "未知的生成阶段：{stage}" (after the bible is ensured), the value error of
  // an exhausted retry, BiblePromptTemplateUnavailable, or the failure of an
  // add other than a taken id.
  nlohmann::ordered_json generate_and_save(const std::string& novel_id, const std::string& premise,
                                           int target_chapters, const std::string& stage = "all");

  // Streams: chunk items {"type": "chunk", "text"} and the items below.
  // Style: then {"type": "done", "style"}; a failing model stream passes on.
  void stream_style(const std::string& premise, int target_chapters, const ItemSink& sink);
  // One model call per dimension (two attempts each): "dimension_start",
  // "field" and "dimension" items, then {"type": "done", "worldbuilding"}.
  // Throws std::runtime_error "世界观维度 {key} 未按契约生成完整字段，缺失：…"
  // when a dimension is still incomplete after both attempts.
  void stream_worldbuilding_full(const std::string& premise, int target_chapters,
                                 const ItemSink& sink);
  // {"type": "character"|"location", "index", "content"} as each object
  // closes, then {"type": "done", "count"}. A failing model stream ends the
  // list with what could be salvaged.
  void stream_generate_characters(const std::string& premise, int target_chapters,
                                  const nlohmann::ordered_json& slices, const ItemSink& sink);
  void stream_generate_locations(const std::string& premise, int target_chapters,
                                 const nlohmann::ordered_json& slices,
                                 const nlohmann::ordered_json& characters, const ItemSink& sink);

  // Complete dimensions of `worldbuilding` into the worldbuilding document;
  // failures are logged only.
  void save_worldbuilding(const std::string& novel_id, const nlohmann::ordered_json& worldbuilding);
  // The merged worldbuilding slices of the novel (document first, else the
  // bible's world settings).
  nlohmann::ordered_json load_worldbuilding(const std::string& novel_id);
  // [{"name", "description"}] per bible character; empty without a bible.
  nlohmann::ordered_json load_characters(const std::string& novel_id);
  // Save records (location_id, name, description, location_type,
  // connections, parent_id) with unique ids, parents mapped to final ids and
  // listed before their children; unknown parents and cycles become roots.
  // Throws std::invalid_argument for a location without name or description.
  std::vector<nlohmann::ordered_json> prepare_locations_for_save(
      const std::string& novel_id, const nlohmann::ordered_json& locations);
  // The bible character fields of a generated character at position `index`.
  static nlohmann::ordered_json character_save_fields(const std::string& novel_id,
                                                      std::size_t index,
                                                      const nlohmann::ordered_json& generated,
                                                      bool require_role_and_description = true);
  // The location record of one streamed item at `index`; `given` holds the
  // ids handed out so far in this stream and gains the new one.
  static nlohmann::ordered_json streamed_location_record(const std::string& novel_id,
                                                         std::size_t index,
                                                         const nlohmann::ordered_json& generated,
                                                         std::vector<std::string>& given);

  // Triples from the relationships of saved (character id, generated
  // object) pairs and the connections of saved (location id, save record)
  // pairs. Failing saves are logged only.
  void generate_character_triples(
      const std::string& novel_id,
      const std::vector<std::pair<std::string, nlohmann::ordered_json>>& pairs);
  void generate_location_triples(
      const std::string& novel_id,
      const std::vector<std::pair<std::string, nlohmann::ordered_json>>& pairs);

  domain::Prompt render_required_bible_prompt(const std::string& node_key,
                                              const nlohmann::ordered_json& variables);
  // Up to 3 model calls; later ones carry a reminder to answer pure JSON.
  // Throws std::invalid_argument "Bible LLM 生成在 3 次尝试后仍然失败（JSON 解析错误）: …".
  nlohmann::ordered_json call_llm_and_parse_with_retry(const std::string& system,
                                                       const std::string& user,
                                                       int max_attempts = 3);

  nlohmann::ordered_json characters_prompt_variables(const std::string& premise,
                                                     int target_chapters,
                                                     const nlohmann::ordered_json& slices);
  nlohmann::ordered_json locations_prompt_variables(const std::string& premise, int target_chapters,
                                                    const nlohmann::ordered_json& slices,
                                                    const nlohmann::ordered_json& characters);

 private:
  nlohmann::ordered_json call_llm_and_parse(const std::string& system, const std::string& user,
                                            bool raise_on_error);
  void ensure_bible(const std::string& novel_id);
  void stream_list(const std::string& node_key, const nlohmann::ordered_json& variables,
                   const char* array_key, const char* item_type, const ItemSink& sink);
  nlohmann::ordered_json stage_all(const std::string& novel_id, const std::string& premise,
                                   int target_chapters);
  nlohmann::ordered_json stage_worldbuilding(const std::string& novel_id,
                                             const std::string& premise, int target_chapters);
  nlohmann::ordered_json stage_characters(const std::string& novel_id, const std::string& premise,
                                          int target_chapters);
  nlohmann::ordered_json stage_locations(const std::string& novel_id, const std::string& premise,
                                         int target_chapters);

  domain::LLMService& llm_;
  BibleService& bible_;
  world::WorldbuildingService* worldbuilding_;
  persistence::SqliteTripleRepository* triples_;
  infrastructure::prompts::PromptRegistry* registry_;
};

// True for the refusal of an add whose id is already taken.
bool is_already_exists(const std::exception& error);

}  // namespace vellumor::application
