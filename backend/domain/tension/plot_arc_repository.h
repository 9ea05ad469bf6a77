#pragma once

#include <optional>

#include "domain/shared/identifiers.h"
#include "domain/tension/plot_arc.h"

namespace vellumor::domain {

// Store of plot arcs, one per novel and slug; reads use the arc "default".
class PlotArcRepository {
 public:
  virtual ~PlotArcRepository() = default;

  virtual void save(const PlotArc& arc) = 0;
  // The novel's arc, or nullopt when it has none.
  virtual std::optional<PlotArc> get_by_novel_id(const NovelId& novel_id) = 0;
  virtual void delete_(const NovelId& novel_id) = 0;
};

}  // namespace vellumor::domain
