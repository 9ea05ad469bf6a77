#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/beats/beat_sheet.h"
#include "domain/bible/bible.h"

namespace vellumor::domain::bible {
class BibleRepository;
}
namespace vellumor::domain {
class ChapterRepository;
class ChapterSceneRepository;
class EmbeddingService;
class LLMService;
class VectorStore;
}  // namespace vellumor::domain

// Writing one scene of a chapter's beat sheet from the scenes before it.
namespace vellumor::application::scenes {

// An earlier scene of the chapter has no text yet.
class MissingPreviousSceneContextError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SceneGenerationContext {
  std::vector<std::string> previous_scenes;  // trimmed texts, in scene order
  std::optional<domain::bible::Bible> bible;
};

// Gathers the earlier scenes' text and the novel's bible. Each store may be
// null; see build().
class SceneGenerationContextProvider {
 public:
  SceneGenerationContextProvider(std::shared_ptr<domain::ChapterSceneRepository> scenes,
                                 std::shared_ptr<domain::ChapterRepository> chapters,
                                 std::shared_ptr<domain::bible::BibleRepository> bibles);

  // Throws MissingPreviousSceneContextError naming the missing indexes.
  SceneGenerationContext build(const std::string& chapter_id, int scene_index) const;

 private:
  std::shared_ptr<domain::ChapterSceneRepository> scenes_;
  std::shared_ptr<domain::ChapterRepository> chapters_;
  std::shared_ptr<domain::bible::BibleRepository> bibles_;
};

// What the scene director reads out of a scene's outline.
struct SceneAnalysis {
  std::vector<std::string> characters;
  std::vector<std::string> locations;
  std::string emotional_state;
};

// (chapter number, outline) -> analysis. Throws when the director fails.
using SceneDirector = std::function<SceneAnalysis(int chapter_number, const std::string& outline)>;

class SceneGenerationService {
 public:
  // `director` empty: the empty analysis. Without a vector store or an
  // embedding service no passages are retrieved.
  SceneGenerationService(std::shared_ptr<domain::LLMService> llm, SceneDirector director,
                         std::shared_ptr<domain::VectorStore> vectors = nullptr,
                         std::shared_ptr<domain::EmbeddingService> embeddings = nullptr);

  // The prose, trimmed. Throws when the prompt node is missing or the model
  // call fails.
  std::string generate_scene(const domain::Scene& scene, int chapter_number,
                             const std::vector<std::string>& previous_scenes,
                             const std::optional<domain::bible::Bible>& bible) const;

  // The retrieved passages by section (characters, locations,
  // foreshadowings, chapters, bible_snippets, facts, snippets). Never throws.
  nlohmann::ordered_json retrieve_context(const domain::Scene& scene, const SceneAnalysis& analysis,
                                          const std::optional<domain::bible::Bible>& bible) const;

 private:
  std::shared_ptr<domain::LLMService> llm_;
  SceneDirector director_;
  std::shared_ptr<domain::VectorStore> vectors_;
  std::shared_ptr<domain::EmbeddingService> embeddings_;
};

// The prompt blocks, exposed for their tests.
std::string previous_scenes_block(const std::vector<std::string>& previous_scenes);
std::string bible_context_block(const std::optional<domain::bible::Bible>& bible,
                                const std::string& pov_character);
std::string retrieved_context_block(const nlohmann::ordered_json& retrieved);

}  // namespace vellumor::application::scenes
