/*
 * Answers what tension a chapter, or a beat inside it, should have. Across chapters, the level
 * comes from the pair of neighbouring plot points around the chapter, blended by the arc's
 * interpolation mode and rounded to a whole level. Inside a chapter, a beat's relative position is
 * matched against the cumulative weights of a phase table. The two calculations are independent:
 * beat tension never reads the plot points. The chapter lookups assume `key_points` is sorted,
 * which direct changes to that public field can break.
 */
#include "domain/tension/plot_arc.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "common/text/value_text.h"
#include "common/text/whole_message.h"

namespace vellumor::domain {
namespace {

constexpr const char* kChapterNotPositive = "情节点的章节号须从第 1 章起，请填写不小于 1 的章节号";
constexpr int kLastEarlyChapter = 3;
constexpr int kNoBeatsTension = 50;

double clamp01(double t) { return std::clamp(t, 0.0, 1.0); }

// Position of `t` (0..1) between two points' levels under `mode`.
double interpolate(const std::string& mode, double from, double to, double t) {
  const double span = to - from;
  if (mode == "linear") return from + span * t;
  // Jumps to the later point's level for every chapter after the earlier point, rather than
  // holding the earlier level.
  if (mode == "step") return to;
  const double c = clamp01(t);
  if (mode == "hermite")
    return from + span * (6 * c * c * c * c * c - 15 * c * c * c * c + 10 * c * c * c);
  // With levels 2 and 8 and t = 0.25, the factor is 0.15625 and the result 2.9375; "linear" would
  // give 3.5.
  return from + span * (3 * c * c - 2 * c * c * c);
}

}  // namespace

const std::vector<StepPhase>& default_step_phases() {
  // Built on the first call and kept until the program ends, so returned references stay valid.
  // The weights add up to 1, covering the whole chapter.
  static const std::vector<StepPhase> kPhases = {
      {"daily", 10, 0.15},     {"provocation", 30, 0.2}, {"eruption", 80, 0.35},
      {"aftermath", 40, 0.15}, {"settlement", 20, 0.15},
  };
  return kPhases;
}

const std::vector<StepPhase>& early_chapter_step_phases() {
  static const std::vector<StepPhase> kPhases = {
      {"daily", 15, 0.08},     {"provocation", 40, 0.17}, {"eruption", 85, 0.45},
      {"aftermath", 45, 0.15}, {"settlement", 25, 0.15},
  };
  return kPhases;
}

PlotArc::PlotArc(std::string id, NovelId novel_id_in, std::vector<PlotPoint> key_points_in,
                 std::string slug_in, std::string display_name_in, std::string interpolation_in,
                 std::vector<StepPhase> step_phases_in)
    : BaseEntity(std::move(id)),
      novel_id(std::move(novel_id_in)),
      key_points(std::move(key_points_in)),
      slug(slug_in.empty() ? "default" : std::move(slug_in)),
      display_name(std::move(display_name_in)),
      interpolation(std::move(interpolation_in)),
      step_phases(step_phases_in.empty() ? default_step_phases() : std::move(step_phases_in)) {}

void PlotArc::add_plot_point(PlotPoint point) {
  key_points.push_back(std::move(point));
  std::stable_sort(key_points.begin(), key_points.end(),
                   [](const PlotPoint& a, const PlotPoint& b) {
                     return a.chapter_number() < b.chapter_number();
                   });
}

TensionLevel PlotArc::get_expected_tension(int chapter) const {
  // Checked before the empty case, so a bad chapter throws even for an arc without points.
  if (chapter < 1) throw vellumor::text::InvalidArgument(kChapterNotPositive);
  if (key_points.empty()) return TensionLevel::kMedium;
  const PlotPoint& first = key_points.front();
  const PlotPoint& last = key_points.back();
  // With a single point, these two tests cover every chapter. Past them, the chapter lies strictly
  // between the first and last points.
  if (chapter <= first.chapter_number()) return first.tension();
  if (chapter >= last.chapter_number()) return last.tension();

  for (std::size_t idx = 0; idx + 1 < key_points.size(); ++idx) {
    const PlotPoint& a = key_points[idx];
    const PlotPoint& b = key_points[idx + 1];
    // An inner point's chapter matches the pair ending there first, with t = 1, which yields that
    // point's own level in every mode. With points at 1, 5, 5 and 9, chapter 5 takes the first of
    // the two at 5.
    if (!(a.chapter_number() <= chapter && chapter <= b.chapter_number())) continue;
    // Keeps the division below from having a zero divisor.
    if (a.chapter_number() == b.chapter_number()) return a.tension();
    const double t = static_cast<double>(chapter - a.chapter_number()) /
                     static_cast<double>(b.chapter_number() - a.chapter_number());
    const double value = interpolate(interpolation, tension_level_number(a.tension()),
                                     tension_level_number(b.tension()), t);
    // The cast alone would cut 2.9375 down to 2.
    const int rounded = static_cast<int>(text::round_half_even(value, 0));
    return tension_level_from_number(std::clamp(rounded, 1, 10));
  }
  // Unreachable for a first point before and a last point after `chapter`:
  // some neighbouring pair always brackets it.
  return last.tension();
}

int PlotArc::get_expected_tension_100(int chapter) const {
  // Scales the rounded level, so the result moves in steps of 10.
  return tension_level_number(get_expected_tension(chapter)) * 10;
}

std::optional<PlotPoint> PlotArc::get_next_plot_point(int current_chapter) const {
  if (current_chapter < 1) throw vellumor::text::InvalidArgument(kChapterNotPositive);
  for (const PlotPoint& point : key_points) {
    if (point.chapter_number() > current_chapter) return point;
  }
  return std::nullopt;
}

const std::vector<StepPhase>& PlotArc::get_step_tension_profile(int chapter) const {
  // Early chapters use the fixed table even when the arc has its own phases.
  if (chapter <= kLastEarlyChapter) return early_chapter_step_phases();
  // The constructor fills empty phases, but the field is public and may be emptied later.
  // Otherwise the reference is to the arc's own vector and must not outlive it.
  return step_phases.empty() ? default_step_phases() : step_phases;
}

int PlotArc::get_step_tension_for_beat(int chapter, int beat_index, int total_beats) const {
  if (total_beats <= 0) return kNoBeatsTension;
  const double progress = static_cast<double>(beat_index) / static_cast<double>(total_beats);
  const std::vector<StepPhase>& profile = get_step_tension_profile(chapter);
  double running = 0.0;
  for (const StepPhase& phase : profile) {
    running += phase.weight;
    // Beat 3 of 10 has progress 0.3. In chapter 5 with the default phases, the sums 0.15 and 0.35
    // stop at provocation, 30; in chapter 2, the sums 0.08, 0.25 and 0.70 stop at eruption, 85.
    if (progress < running) return phase.tension_pct;
  }
  // Reached when the beat index is at or past the total, or when custom weights add up to less
  // than the progress.
  return profile.empty() ? kNoBeatsTension : profile.back().tension_pct;
}

}  // namespace vellumor::domain
