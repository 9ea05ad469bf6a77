/*
 * Measures how close each chapter's style is to a reference, in one of two modes. The statistics
 * mode computes figures from the text and compares them with the stored fingerprint; the model
 * mode asks the analyzer for a style vector and compares it with a baseline cached per novel. Both
 * modes write their result to the same score rows and then decide the alert from the latest rows,
 * so the write has to come before the alert check. Checking loose text uses the statistics path
 * but stores nothing.
 */
#include "application/analysis/voice_drift_service.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "application/analysis/voice_metrics.h"
#include "application/analysis/voice_style_baseline.h"
#include "common/text/code_points.h"
#include "common/text/value_text.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_analysis_stores.h"

namespace vellumor::application {

namespace {

const auto& voice_drift_log() {
  static const auto log = logging::get_logger("application.analysis.voice_drift");
  return log;
}

// A missing key, a null and a non-number all give the fallback, so an incomplete row does not
// throw.
double number_or(const nlohmann::json& row, const char* key, double fallback) {
  const auto found = row.find(key);
  return found != row.end() && found->is_number() ? found->get<double>() : fallback;
}

// A stored row as the two-dimension vector the voice mode compares.
nlohmann::ordered_json row_vector(const nlohmann::json& row) {
  // Dividing by 50 undoes the scaling in score_chapter_llm: a pacing of 0.6 is stored as 30 and
  // read back as 0.6. Nothing clamps the result, so a stored average of 60 gives 1.2.
  return {{"description_depth", number_or(row, "adjective_density", 0.0)},
          {"pacing", number_or(row, "avg_sentence_length", 0.0) / 50.0}};
}

nlohmann::ordered_json similarity_json(const std::optional<double>& similarity) {
  return similarity ? nlohmann::ordered_json(*similarity) : nlohmann::ordered_json(nullptr);
}

}  // namespace

double voice_closeness(double value, double fingerprint_value) {
  // Handled apart because the formula below divides by the fingerprint's value.
  if (fingerprint_value == 0) return value == 0 ? 1.0 : 0.0;
  // The distance is relative to the fingerprint: 15 against 20 gives 1 - 5/20 = 0.75, while 50
  // against 20 would give -0.5 and is raised to 0. The fingerprint's value must not be negative,
  // or the result could exceed 1.
  return std::max(0.0, 1.0 - std::fabs(value - fingerprint_value) / fingerprint_value);
}

bool voice_drift_alert(const std::vector<double>& similarities) {
  const auto consecutive = static_cast<std::size_t>(VoiceDriftServiceImpl::kAlertConsecutive);
  // Also keeps the iterator subtraction below from reaching before the start of the vector.
  if (similarities.size() < consecutive) return false;
  // The comparison is strict, so a single similarity of exactly 0.75 among the last five prevents
  // the alert.
  return std::all_of(
      similarities.end() - static_cast<std::ptrdiff_t>(consecutive), similarities.end(),
      [](double similarity) { return similarity < VoiceDriftServiceImpl::kAlertThreshold; });
}

VoiceDriftServiceImpl::VoiceDriftServiceImpl(
    persistence::SqliteChapterStyleScoreRepository& score_repo,
    domain::VoiceFingerprintRepository& fingerprint_repo, VoiceStyleAnalyzer* llm_voice_service,
    bool use_llm_mode)
    : score_repo_(score_repo),
      fingerprint_repo_(fingerprint_repo),
      llm_voice_service_(llm_voice_service),
      use_llm_mode_(use_llm_mode) {}

nlohmann::ordered_json VoiceDriftServiceImpl::score_chapter(
    const std::string& novel_id, int chapter_number, const std::string& content,
    const std::optional<std::string>& pov_character_id) {
  const StyleMetrics metrics = style_metrics(content);
  const std::optional<double> similarity = fingerprint_similarity(
      novel_id, pov_character_id, metrics.adjective_density, metrics.avg_sentence_length);
  // Stored before drift_alert reads the rows back, so this chapter counts towards its own alert.
  score_repo_.upsert(novel_id, chapter_number, metrics.adjective_density,
                     metrics.avg_sentence_length, metrics.sentence_count, similarity);
  return {{"chapter_number", chapter_number},
          {"metrics", style_metrics_json(metrics)},
          {"similarity_score", similarity_json(similarity)},
          {"drift_alert", drift_alert(novel_id)},
          {"mode", "statistics"}};
}

std::optional<double> VoiceDriftServiceImpl::fingerprint_similarity(
    const std::string& novel_id, const std::optional<std::string>& pov_character_id,
    double adjective_density, double avg_sentence_length) {
  const auto fingerprint = fingerprint_repo_.get_by_novel(novel_id, pov_character_id);
  // A fingerprint without a numeric sample_count counts as having 0 samples and is therefore not
  // used.
  if (!fingerprint || number_or(*fingerprint, "sample_count", 0) < kMinFingerprintSamples)
    return std::nullopt;
  const double density =
      voice_closeness(adjective_density, number_or(*fingerprint, "adjective_density", 0));
  const double length =
      voice_closeness(avg_sentence_length, number_or(*fingerprint, "avg_sentence_length", 0));
  // Both figures weigh the same: closeness values of 0.8 and 0.5 give 0.65. Rounding to four
  // decimals happens before the alert comparison, so 0.74996 becomes 0.75 and no longer counts as
  // below the threshold.
  return text::round_half_even((density + length) / 2.0, 4);
}

std::pair<std::optional<double>, bool> VoiceDriftServiceImpl::check_text(
    const std::string& novel_id, const std::string& content) {
  const StyleMetrics metrics = style_metrics(content);
  // The similarity describes the given text, but the alert describes the chapters already stored,
  // since this text is never written. The fingerprint is looked up without a point-of-view
  // character.
  return {fingerprint_similarity(novel_id, std::nullopt, metrics.adjective_density,
                                 metrics.avg_sentence_length),
          drift_alert(novel_id)};
}

nlohmann::ordered_json VoiceDriftServiceImpl::score_chapter_async(
    const std::string& novel_id, int chapter_number, const std::string& content,
    const std::optional<std::string>& pov_character_id) {
  // The model mode needs both the flag and an analyzer; otherwise the statistics mode takes over.
  // Either way the work runs to completion on the calling thread, and the model mode ignores
  // pov_character_id.
  if (use_llm_mode_ && llm_voice_service_ != nullptr)
    return score_chapter_llm(novel_id, chapter_number, content);
  return score_chapter(novel_id, chapter_number, content, pov_character_id);
}

nlohmann::ordered_json VoiceDriftServiceImpl::get_drift_report(const std::string& novel_id) {
  nlohmann::ordered_json scores = nlohmann::ordered_json::array();
  for (const nlohmann::json& row : score_repo_.list_latest(novel_id, kReportLimit)) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    for (const char* key :
         {"score_id", "novel_id", "chapter_number", "adjective_density", "avg_sentence_length",
          "sentence_count", "similarity_score", "computed_at"}) {
      // Absent columns become null, so each item has the same keys. The dump and parse convert
      // between the two JSON types, whose objects are stored differently.
      item[key] = row.contains(key) ? nlohmann::ordered_json::parse(row[key].dump())
                                    : nlohmann::ordered_json();
    }
    scores.push_back(std::move(item));
  }
  return {{"novel_id", novel_id},
          {"scores", std::move(scores)},
          {"drift_alert", drift_alert(novel_id)},
          {"alert_threshold", kAlertThreshold},
          {"alert_consecutive", kAlertConsecutive},
          {"mode", use_llm_mode_ ? "llm" : "statistics"}};
}

std::optional<nlohmann::ordered_json> VoiceDriftServiceImpl::voice_fingerprint(
    const std::string& novel_id) {
  const auto fingerprint = fingerprint_repo_.get_by_novel(novel_id, std::nullopt);
  if (!fingerprint) return std::nullopt;
  return nlohmann::ordered_json::parse(fingerprint->dump());
}

bool VoiceDriftServiceImpl::drift_alert(const std::string& novel_id) {
  std::vector<double> similarities;
  // The window is wider than the five scores needed, so unscored rows can be dropped: ten rows
  // with four nulls still leave six values. Row order is kept, because voice_drift_alert judges
  // the end of the list.
  for (const nlohmann::json& row : score_repo_.list_latest(novel_id, kAlertWindow)) {
    const auto found = row.find("similarity_score");
    if (found != row.end() && found->is_number()) similarities.push_back(found->get<double>());
  }
  return voice_drift_alert(similarities);
}

nlohmann::ordered_json VoiceDriftServiceImpl::score_chapter_llm(const std::string& novel_id,
                                                                int chapter_number,
                                                                const std::string& content) {
  // The analyzer is not null here: score_chapter_async, the only caller, has checked it.
  const nlohmann::ordered_json style_vector =
      llm_voice_service_->analyze_chapter_style(novel_id, chapter_number, content);
  std::optional<double> similarity;
  const std::optional<nlohmann::ordered_json> baseline = baseline_for(novel_id);
  // Chapters up to 5 get a null similarity even when a baseline exists, so the alert skips them.
  if (baseline && chapter_number > kBaselineChapters) {
    similarity = llm_voice_service_->compute_drift_score(style_vector, *baseline);
  }
  // Runs for chapters 5, 10, 15 and so on, after the comparison above, so chapter 10 is still
  // judged against the baseline that was in place before its own refresh.
  if (chapter_number % kBaselineChapters == 0) refresh_baseline(novel_id);

  // A dimension that is missing or not a number counts as 0.5 in the stored row; the returned
  // style_vector stays as the analyzer gave it.
  const auto dimension = [&style_vector](const char* key) {
    const auto found = style_vector.find(key);
    return found != style_vector.end() && found->is_number() ? found->get<double>() : 0.5;
  };
  int sentence_marks = 0;
  // Decoded to code points because each of these marks takes several bytes in UTF-8. Only the
  // three full-width marks count, and each one separately, so "？！" adds two.
  for (const char32_t code_point : text::to_u32(content)) {
    if (code_point == U'。' || code_point == U'！' || code_point == U'？') ++sentence_marks;
  }
  // The vector is fitted into the columns of the statistics mode, with pacing scaled by 50 so that
  // row_vector can recover it later.
  score_repo_.upsert(novel_id, chapter_number, dimension("description_depth"),
                     dimension("pacing") * 50.0, sentence_marks, similarity);
  const bool alert = drift_alert(novel_id);
  VLOG_DEBUG(voice_drift_log(), "LLM 文风评分完成 novel={} ch={} similarity={} drift={}", novel_id,
             chapter_number, similarity ? text::float_text(*similarity) : std::string("None"),
             alert ? "True" : "False");
  return {{"chapter_number", chapter_number},
          {"style_vector", style_vector},
          {"similarity_score", similarity_json(similarity)},
          {"drift_alert", alert},
          {"mode", "llm"}};
}

std::optional<nlohmann::ordered_json> VoiceDriftServiceImpl::baseline_for(
    const std::string& novel_id) {
  {
    // The lock covers only the lookup and the copy returned from it; it is released before the
    // store is read, so a slow query does not block other novels.
    std::lock_guard lock(mu_);
    const auto cached = baselines_.find(novel_id);
    if (cached != baselines_.end()) return cached->second;
  }
  const std::vector<nlohmann::json> rows = score_repo_.list_by_novel(novel_id, kAlertWindow);
  // Nothing is cached in this case, so a later call tries again once enough rows exist.
  if (rows.size() < static_cast<std::size_t>(kBaselineChapters)) return std::nullopt;
  std::vector<nlohmann::ordered_json> vectors;
  // Uses just the first five of up to ten loaded rows, unlike refresh_baseline, which takes them
  // all.
  for (int index = 0; index < kBaselineChapters; ++index)
    vectors.push_back(row_vector(rows[index]));
  nlohmann::ordered_json baseline = simple_style_baseline(vectors);
  std::lock_guard lock(mu_);
  baselines_[novel_id] = baseline;
  return baseline;
}

void VoiceDriftServiceImpl::refresh_baseline(const std::string& novel_id) {
  const std::vector<nlohmann::json> rows = score_repo_.list_by_novel(novel_id, kAlertWindow);
  // With too few rows, a baseline already in the cache stays in use.
  if (rows.size() < static_cast<std::size_t>(kBaselineChapters)) return;
  std::vector<nlohmann::ordered_json> vectors;
  for (const nlohmann::json& row : rows) vectors.push_back(row_vector(row));
  // Computed without holding the lock, so other threads can read the cache while the analyzer
  // works; only the swap below is guarded.
  nlohmann::ordered_json baseline = llm_voice_service_->compute_baseline(novel_id, vectors);
  {
    std::lock_guard lock(mu_);
    baselines_[novel_id] = std::move(baseline);
  }
  VLOG_INFO(voice_drift_log(), "基准风格已更新 novel={}", novel_id);
}

}  // namespace vellumor::application
