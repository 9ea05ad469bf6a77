#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/beats/beat_sheet.h"

namespace vellumor::persistence {

class DatabaseConnection;

// Each chapter's beat sheet as one ASCII-escaped JSON document in
// `beat_sheets`. Writes run on the calling thread's own connection and are
// committed before the call returns.
//
// Thread safety (all stores here): any thread; each holds only the handle.
class SqliteBeatSheetRepository final : public domain::BeatSheetRepository {
 public:
  // `db` must outlive the repository.
  explicit SqliteBeatSheetRepository(DatabaseConnection& db);

  void save(const domain::BeatSheet& beat_sheet) override;
  // Throws when a scene lacks a required key or fails its checks.
  std::optional<domain::BeatSheet> get_by_chapter_id(std::string_view chapter_id) override;
  bool delete_by_chapter_id(std::string_view chapter_id) override;
  bool exists(std::string_view chapter_id) override;

 private:
  DatabaseConnection& db_;
};

// Voice fingerprints in `voice_fingerprint`, one per novel and point of view
// (no point of view counted as ""), kept one by a unique key: the write is an
// upsert, so two overlapping upserts cannot leave two rows. Routed writes.
class SqliteVoiceFingerprintRepository final : public domain::VoiceFingerprintRepository {
 public:
  explicit SqliteVoiceFingerprintRepository(DatabaseConnection& db);

  std::optional<nlohmann::json> get_by_novel(
      std::string_view novel_id, const std::optional<std::string>& pov_character_id) override;
  // Throws std::invalid_argument naming a missing measure before writing.
  std::string upsert(std::string_view novel_id, const nlohmann::json& fingerprint_data,
                     const std::optional<std::string>& pov_character_id) override;

 private:
  DatabaseConnection& db_;
};

// Voice samples in `voice_vault`. append_sample returns once its row is
// committed, so a count that follows includes it.
class SqliteVoiceVaultRepository final : public domain::VoiceVaultRepository {
 public:
  explicit SqliteVoiceVaultRepository(DatabaseConnection& db);

  std::string append_sample(std::string_view novel_id, int chapter_number,
                            const std::optional<std::string>& scene_type,
                            std::string_view ai_original, std::string_view author_refined,
                            std::string_view diff_analysis) override;
  std::vector<nlohmann::json> list_samples(std::string_view novel_id,
                                           std::optional<int> limit) override;
  int get_sample_count(std::string_view novel_id) override;
  std::vector<nlohmann::json> get_by_novel(
      std::string_view novel_id, const std::optional<std::string>& pov_character_id) override;

 private:
  DatabaseConnection& db_;
};

}  // namespace vellumor::persistence
