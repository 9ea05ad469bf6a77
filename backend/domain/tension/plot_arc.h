#pragma once

#include <optional>
#include <string>
#include <vector>

#include "domain/shared/base_entity.h"
#include "domain/shared/identifiers.h"
#include "domain/tension/plot_point.h"
#include "domain/tension/tension_level.h"

namespace vellumor::domain {

// One phase of the tension profile inside a chapter.
struct StepPhase {
  std::string phase;    // "daily", "provocation", "eruption", "aftermath", "settlement"
  int tension_pct = 0;  // target tension of the phase, 0..100
  double weight = 0.0;  // share of the chapter the phase covers
  bool operator==(const StepPhase&) const = default;
};

// daily 10/0.15, provocation 30/0.2, eruption 80/0.35, aftermath 40/0.15,
// settlement 20/0.15.
const std::vector<StepPhase>& default_step_phases();
// The profile of chapters 1..3, which open harder and erupt longer.
const std::vector<StepPhase>& early_chapter_step_phases();

// The planned tension curve of a novel: plot points between which the
// expected tension of any chapter is interpolated, plus the step profile
// inside one chapter. Only id, novel id, points, slug and display name are
// stored; a loaded arc has the default interpolation and phases.
class PlotArc : public BaseEntity {
 public:
  // An empty `slug` becomes "default"; empty `step_phases` become the default
  // table. `key_points` are taken in the order given; the interpolation
  // relies on chapter order, which add_plot_point keeps.
  PlotArc(std::string id, NovelId novel_id, std::vector<PlotPoint> key_points = {},
          std::string slug = "default", std::string display_name = "",
          std::string interpolation = "smoothstep", std::vector<StepPhase> step_phases = {});

  // Appends `point` and re-sorts by chapter, stably: points of one chapter
  // keep their insertion order.
  void add_plot_point(PlotPoint point);

  // The interpolated level at `chapter`: kMedium with no points, flat before
  // the first and after the last point. Throws std::invalid_argument
  // the Chinese chapter-number text for a chapter below 1.
  TensionLevel get_expected_tension(int chapter) const;
  // The expected level times 10.
  int get_expected_tension_100(int chapter) const;

  // The first point (in list order) after `current_chapter`, or nullopt.
  // Throws as get_expected_tension for a chapter below 1.
  std::optional<PlotPoint> get_next_plot_point(int current_chapter) const;

  // The early table for chapters up to 3, else the arc's phases.
  const std::vector<StepPhase>& get_step_tension_profile(int chapter) const;

  // Target tension percentage of beat `beat_index` (zero-based) of
  // `total_beats`: the phase whose running weight sum first exceeds the beat's
  // progress; 50 when `total_beats` <= 0; the last phase's when none does.
  int get_step_tension_for_beat(int chapter, int beat_index, int total_beats) const;

  NovelId novel_id;
  std::vector<PlotPoint> key_points;
  std::string slug;
  std::string display_name;
  // "linear", "smoothstep", "hermite" or "step"; other texts act as "smoothstep".
  std::string interpolation;
  std::vector<StepPhase> step_phases;
};

}  // namespace vellumor::domain
