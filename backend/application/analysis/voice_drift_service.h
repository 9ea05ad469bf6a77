#pragma once

#include <map>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "application/ports/analysis_services.h"
#include "domain/beats/beat_sheet.h"

namespace vellumor::persistence {
class SqliteChapterStyleScoreRepository;
}

namespace vellumor::application {

// The model side of the voice mode: a style vector per chapter and a
// baseline over several vectors. Never throws: model trouble gives the
// neutral vector or a fall-back baseline.
class VoiceStyleAnalyzer {
 public:
  virtual ~VoiceStyleAnalyzer() = default;
  virtual nlohmann::ordered_json analyze_chapter_style(const std::string& novel_id,
                                                       int chapter_number,
                                                       const std::string& content) = 0;
  virtual nlohmann::ordered_json compute_baseline(
      const std::string& novel_id, const std::vector<nlohmann::ordered_json>& style_vectors) = 0;
  virtual double compute_drift_score(const nlohmann::ordered_json& style_vector,
                                     const nlohmann::ordered_json& baseline) const = 0;
};

// Scores each chapter's style against the author's voice and raises an alert
// when the five most recent scored chapters all fall below 0.75.
//
// A chapter without a usable fingerprint (fewer than 10 samples) is stored
// with a null similarity, not 0.0: the alert skips it, so a young book does
// not raise an alert (and the autopilot's voice rewrite) for want of samples.
//
// Thread safety: one object may serve several threads; its baseline cache is
// guarded, and computing a baseline twice is harmless.
class VoiceDriftServiceImpl final : public ports::VoiceDriftService {
 public:
  static constexpr double kAlertThreshold = 0.75;
  static constexpr int kAlertConsecutive = 5;
  static constexpr int kMinFingerprintSamples = 10;
  static constexpr int kReportLimit = 50;
  static constexpr int kAlertWindow = 10;
  static constexpr int kBaselineChapters = 5;

  // The stores (and the analyzer, when given) must outlive the service.
  VoiceDriftServiceImpl(persistence::SqliteChapterStyleScoreRepository& score_repo,
                        domain::VoiceFingerprintRepository& fingerprint_repo,
                        VoiceStyleAnalyzer* llm_voice_service = nullptr, bool use_llm_mode = false);

  // Throws the stores' failures.
  nlohmann::ordered_json score_chapter(const std::string& novel_id, int chapter_number,
                                       const std::string& content,
                                       const std::optional<std::string>& pov_character_id) override;
  nlohmann::ordered_json score_chapter_async(
      const std::string& novel_id, int chapter_number, const std::string& content,
      const std::optional<std::string>& pov_character_id) override;
  nlohmann::ordered_json get_drift_report(const std::string& novel_id) override;
  std::optional<nlohmann::ordered_json> voice_fingerprint(const std::string& novel_id) override;
  std::pair<std::optional<double>, bool> check_text(const std::string& novel_id,
                                                    const std::string& content) override;

 private:
  std::optional<double> fingerprint_similarity(const std::string& novel_id,
                                               const std::optional<std::string>& pov_character_id,
                                               double adjective_density,
                                               double avg_sentence_length);
  nlohmann::ordered_json score_chapter_llm(const std::string& novel_id, int chapter_number,
                                           const std::string& content);
  bool drift_alert(const std::string& novel_id);
  std::optional<nlohmann::ordered_json> baseline_for(const std::string& novel_id);
  void refresh_baseline(const std::string& novel_id);

  persistence::SqliteChapterStyleScoreRepository& score_repo_;
  domain::VoiceFingerprintRepository& fingerprint_repo_;
  VoiceStyleAnalyzer* const llm_voice_service_;
  const bool use_llm_mode_;

  std::mutex mu_;
  std::map<std::string, nlohmann::ordered_json> baselines_;  // guarded by mu_
};

// The closeness of a chapter figure to the fingerprint's: for b = 0, 1.0 when
// a is 0 too, else 0.0; otherwise max(0, 1 − |a − b| / b).
double voice_closeness(double value, double fingerprint_value);

// Whether the last five of `similarities` (ascending chapters, nulls already
// dropped) are all below the threshold; false with fewer than five.
bool voice_drift_alert(const std::vector<double>& similarities);

}  // namespace vellumor::application
