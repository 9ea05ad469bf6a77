#pragma once

#include <optional>

#include "domain/tension/plot_arc_repository.h"

namespace vellumor::persistence {

class DatabaseConnection;

// Plot arcs in `plot_arcs` and their points in `plot_points`. Writes run on the
// calling thread's own connection as one transaction, committed before the
// call returns: a failed save leaves the stored arc as it was. Reads and
// deletes use the arc "default".
//
// Thread safety: any thread; holds only the handle.
class SqlitePlotArcRepository final : public domain::PlotArcRepository {
 public:
  // `db` must outlive the repository.
  explicit SqlitePlotArcRepository(DatabaseConnection& db);

  // Replaces the arc of the novel and slug, points included. Points are
  // stored by chapter; a second point in one chapter gets the id
  // "<arc>-p-<chapter>-2", a third "-3", and so on.
  void save(const domain::PlotArc& arc) override;
  std::optional<domain::PlotArc> get_by_novel_id(const domain::NovelId& novel_id) override;
  // Nothing happens when the novel has no arc.
  void delete_(const domain::NovelId& novel_id) override;

 private:
  DatabaseConnection& db_;
};

}  // namespace vellumor::persistence
