#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "domain/shared/base_entity.h"

namespace vellumor::domain {

// One scene of a chapter's plan. Immutable.
struct Scene {
  // Throws std::invalid_argument, in this order: "场景标题不能为空，请为每个场景写上标题",
  // "场景目标不能为空，请写明这一场要达成什么", "场景的视角人物不能为空，请写明由谁的视角讲述",
  // "场景预计字数须大于 0，请填一个正数", "场景序号不能为负数，请从 0 起编号".
  Scene(std::string title, std::string goal, std::string pov_character,
        std::optional<std::string> location, std::optional<std::string> tone, int estimated_words,
        int order_index, std::optional<std::string> transition_from_prev = std::nullopt);
  bool operator==(const Scene&) const = default;

  std::string title;
  std::string goal;
  std::string pov_character;
  std::optional<std::string> location;
  std::optional<std::string> tone;
  int estimated_words;  // planned length in characters of prose
  int order_index;
  std::optional<std::string> transition_from_prev;
};

// The ordered scenes a chapter's outline is broken into before it is written;
// a chapter has at most one.
class BeatSheet : public BaseEntity {
 public:
  BeatSheet(std::string id, std::string chapter_id, std::vector<Scene> scenes);

  std::size_t get_scene_count() const { return scenes.size(); }
  int get_total_estimated_words() const;
  // Throws std::out_of_range "Scene index N out of range".
  const Scene& get_scene_by_index(int index) const;
  // True, or throws std::invalid_argument "Beat sheet must have at least one
  // scene" / "Scene order mismatch: expected P, got I".
  bool validate() const;

  std::string chapter_id;
  std::vector<Scene> scenes;
};

class BeatSheetRepository {
 public:
  virtual ~BeatSheetRepository() = default;
  // Replaces any earlier beat sheet of the chapter.
  virtual void save(const BeatSheet& beat_sheet) = 0;
  virtual std::optional<BeatSheet> get_by_chapter_id(std::string_view chapter_id) = 0;
  // Whether the chapter had one to delete.
  virtual bool delete_by_chapter_id(std::string_view chapter_id) = 0;
  virtual bool exists(std::string_view chapter_id) = 0;
};

// The style measures computed from the author's rewrites, one record per
// novel and point of view (none: the novel's overall fingerprint).
class VoiceFingerprintRepository {
 public:
  virtual ~VoiceFingerprintRepository() = default;
  virtual std::optional<nlohmann::json> get_by_novel(
      std::string_view novel_id, const std::optional<std::string>& pov_character_id) = 0;
  // `fingerprint_data`: metrics {adjective_density, avg_sentence_length,
  // sentence_count} and sample_count. Answers the fingerprint id.
  virtual std::string upsert(std::string_view novel_id, const nlohmann::json& fingerprint_data,
                             const std::optional<std::string>& pov_character_id) = 0;
};

// Pairs of a model-written passage and the author's rewrite of it.
class VoiceVaultRepository {
 public:
  virtual ~VoiceVaultRepository() = default;
  virtual std::string append_sample(std::string_view novel_id, int chapter_number,
                                    const std::optional<std::string>& scene_type,
                                    std::string_view ai_original, std::string_view author_refined,
                                    std::string_view diff_analysis) = 0;
  // Newest first; at most `limit` when given.
  virtual std::vector<nlohmann::json> list_samples(std::string_view novel_id,
                                                   std::optional<int> limit) = 0;
  virtual int get_sample_count(std::string_view novel_id) = 0;
  // Oldest first, each {content: the author's rewrite}.
  virtual std::vector<nlohmann::json> get_by_novel(
      std::string_view novel_id, const std::optional<std::string>& pov_character_id) = 0;
};

}  // namespace vellumor::domain
