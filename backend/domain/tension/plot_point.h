#pragma once

#include <string>
#include <string_view>

#include "domain/tension/tension_level.h"

namespace vellumor::domain {

enum class PlotPointType {
  kOpening,        // "opening"
  kRisingAction,   // "rising"
  kTurningPoint,   // "turning"
  kClimax,         // "climax"
  kFallingAction,  // "falling"
  kResolution,     // "resolution"
};

std::string_view to_text(PlotPointType type);
// Throws std::invalid_argument for a text that is no member.
PlotPointType plot_point_type_from_text(std::string_view text);

// One planned point of a plot arc's tension curve. Immutable.
class PlotPoint {
 public:
  // Throws std::invalid_argument "章节号须为 1 或更大，请改为从第 1 章起的章节号" for a chapter
  // below 1, then one asking for a description for a blank description.
  PlotPoint(int chapter_number, PlotPointType point_type, std::string description,
            TensionLevel tension);

  int chapter_number() const { return chapter_number_; }
  PlotPointType point_type() const { return point_type_; }
  const std::string& description() const { return description_; }
  TensionLevel tension() const { return tension_; }

  bool operator==(const PlotPoint&) const = default;

 private:
  int chapter_number_;
  PlotPointType point_type_;
  std::string description_;
  TensionLevel tension_;
};

}  // namespace vellumor::domain
