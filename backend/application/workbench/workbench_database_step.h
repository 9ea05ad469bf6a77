#pragma once

#include <string>

#include "application/workbench/workbench_context_bundle.h"

namespace vellumor::domain {
class ConfluencePointRepository;
class ForeshadowingRepository;
class PlotArcRepository;
class StorylineRepository;
}  // namespace vellumor::domain

namespace vellumor::persistence {
class DatabaseConnection;
}  // namespace vellumor::persistence

namespace vellumor::application {
class BibleService;
class KnowledgeService;
class NovelService;
namespace ports {
class SnapshotService;
}  // namespace ports
}  // namespace vellumor::application

namespace vellumor::application::workbench {

// The stores the bundle's database step reads. Every pointer but
// `confluence_points` must be set and outlive the step; without a confluence
// store the bundle lists no confluence points.
struct WorkbenchStores {
  NovelService* novels = nullptr;
  BibleService* bibles = nullptr;
  ports::SnapshotService* snapshots = nullptr;
  domain::StorylineRepository* storylines = nullptr;
  domain::ConfluencePointRepository* confluence_points = nullptr;
  domain::PlotArcRepository* plot_arcs = nullptr;
  KnowledgeService* knowledge = nullptr;
  domain::ForeshadowingRepository* foreshadowing = nullptr;
  // The chapter digest (id, number, title and stored word count: a long
  // book's text is never read for it) and the narrative event count.
  persistence::DatabaseConnection* database = nullptr;
};

// The synchronous reads of the workbench bundle, in order: the novel (none:
// `novel_found` false and nothing else read), the bible's timeline notes and
// cast size, the chapter digest, the snapshots with their chapter pointers
// (an unreadable snapshot table is logged and gives none), the chronicle
// rows, storylines, confluence points (any failure: none), plot arc,
// knowledge, the foreshadow ledger and the narrative event count (a failure
// counts 0). Any other failure is thrown.
WorkbenchDatabaseSlices read_workbench_database_slices(const std::string& novel_id,
                                                       const WorkbenchStores& stores);

}  // namespace vellumor::application::workbench
