// The narrative engine's catalog, story phase and story-evolution read model.

#include <gtest/gtest.h>

#include <set>

#include "application/narrative_engine/narrative_engine_read_facade.h"
#include "application/narrative_engine/story_phase_payload.h"
#include "application/narrative_engine/surface_catalog.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/persistence_fixture.h"
#include "infrastructure/persistence/repositories/sqlite_evolution_repository.h"

namespace vellumor::application::narrative_engine {
namespace {

using nlohmann::ordered_json;

// Pins down the payloads behind the narrative engine page: the surface catalog, the story phase,
// storyline clamping and the story-evolution read model. The first three are exercised as plain
// functions, with lambdas or literal JSON as input. The read model instead runs through a facade
// whose workbench context and phase are canned, while its snapshots go through a SQLite repository
// on the fixture's database. Snapshots are saved between reads and a new facade is built for each
// read, so each answer comes from what is stored at that moment.
TEST(SurfaceCatalogTest, ListsLensesAndFamiliesInOrder) {
  const auto catalog = build_surface_catalog_payload();
  EXPECT_EQ(catalog["schema_version"], "1");
  const std::vector<std::string> kLenses = {"narrative_engine",  "manuscript",    "macrocosm",
                                            "plot_structure",    "time_revision", "subtext",
                                            "persona_voice",     "craft_quality", "knowledge_graph",
                                            "engine_automation", "platform"};
  const std::vector<std::string> kFamilies = {"narrative_engine_read", "manuscript_novel_chapter",
                                              "macrocosm_bible_world", "plot_structure",
                                              "time_revision",         "subtext_foreshadow",
                                              "persona_voice_cast",    "craft_quality",
                                              "knowledge_story_kg",    "engine_automation",
                                              "chapter_elements",      "narrative_entity_replay",
                                              "platform_settings",     "platform_stats_legacy"};
  std::vector<std::string> lenses;
  for (const auto& lens : catalog["lenses"]) lenses.push_back(lens["id"]);
  EXPECT_EQ(lenses, kLenses);
  EXPECT_EQ(catalog["lenses"][0]["title"], "叙事引擎聚合");
  std::vector<std::string> families;
  std::map<std::string, std::string> lens_of;
  // Gathers the lens of each family. Compared below with the full lens set, it fails both for a
  // lens without a family and for a family naming an unlisted lens.
  std::set<std::string> used;
  for (const auto& family : catalog["families"]) {
    families.push_back(family["id"]);
    lens_of[family["id"]] = family["lens"];
    used.insert(family["lens"].get<std::string>());
  }
  // Also backs the lens_of checks below: operator[] on the map inserts an empty string for a
  // missing id, so two absent families would compare equal there.
  EXPECT_EQ(families, kFamilies);
  EXPECT_EQ(lens_of["plot_structure"], lens_of["chapter_elements"]);
  EXPECT_EQ(lens_of["time_revision"], lens_of["narrative_entity_replay"]);
  EXPECT_EQ(lens_of["platform_settings"], lens_of["platform_stats_legacy"]);
  EXPECT_EQ(used, std::set<std::string>(kLenses.begin(), kLenses.end()));
  // Fatal on purpose: catalog is const, and indexing a const JSON array past its end is undefined.
  ASSERT_EQ(catalog["notes_zh"].size(), 3u);
  EXPECT_EQ(catalog["notes_zh"][0], "路径均相对于 API 根 `/api/v1`，除非显式标注 legacy。");
  EXPECT_EQ(catalog["notes_zh"][2], "新增前端模块时：先在此登记族或扩展现有族，再实现后端路由。");
  EXPECT_NE(catalog["generated_at"].get<std::string>().find("+00:00"), std::string::npos);
}

// Builds sources that give the same answers for any novel id. A nullopt target stands for an
// unknown novel. Without `written`, the written_chapters source is left as constructed, so those
// rows cover progress taken from the chapter count alone.
StoryPhaseSources fixed(std::optional<int> target, std::size_t chapters,
                        std::optional<std::size_t> written = std::nullopt) {
  StoryPhaseSources sources{[target](const std::string&) { return target; },
                            [chapters](const std::string&) { return chapters; }};
  if (written) sources.written_chapters = [count = *written](const std::string&) { return count; };
  return sources;
}

TEST(StoryPhasePayloadTest, ProgressAgainstThePlannedLength) {
  // Progress is a count over a planned length, capped at 1: 10 of 40 gives 0.25, and 45 of 40
  // gives 1.0 rather than 1.125. With a written count, the larger of target and outlined chapters
  // divides: 3 written, target 3, 12 outlined gives 3/12 = 0.25, where the target alone would
  // already read as finished.
  struct Case {
    const char* name;
    StoryPhaseSources sources;
    const char* phase;
    double progress;
    bool can_advance;
  } kCases[] = {
      {"10 of 40", fixed(40, 10), "development", 0.25, true},
      {"target 0 counts against 30", fixed(0, 3), "opening", 0.1, true},
      {"unknown novel counts against 30", fixed(std::nullopt, 27), "finale", 0.9, false},
      {"45 of 40 stops at 1", fixed(40, 45), "finale", 1.0, false},
      {"1 of 3 rounds", fixed(3, 1), "development", 0.333, true},
      {"3 written of 12 outlined, 3 planned for the act", fixed(3, 12, 3), "development", 0.25,
       true},
      {"3 written of 12 planned, 12 outlined", fixed(12, 12, 3), "development", 0.25, true},
      {"12 written of 12", fixed(12, 12, 12), "finale", 1.0, false},
  };
  for (const auto& row : kCases) {
    const auto payload = resolve_story_phase_payload("n1", row.sources);
    EXPECT_EQ(payload["phase"], row.phase) << row.name;
    // DOUBLE_EQ allows only a few units in the last place, so 1 of 3 must come back rounded to
    // 0.333; a raw 1/3 fails.
    EXPECT_DOUBLE_EQ(payload["progress"].get<double>(), row.progress) << row.name;
    EXPECT_EQ(payload["can_advance"], row.can_advance) << row.name;
    EXPECT_FALSE(payload["description"].get<std::string>().empty()) << row.name;
  }
  // The target still answers 40 and only the chapter count throws, so a single failing source is
  // enough to reach the fallback.
  StoryPhaseSources failing = fixed(40, 1);
  failing.chapter_count = [](const std::string&) -> std::size_t {
    throw std::runtime_error("disk gone");
  };
  // The exception must not escape. The whole object is compared, and ordered_json equality depends
  // on key order, so reordering the fallback's keys fails too.
  EXPECT_EQ(resolve_story_phase_payload("n1", failing), ordered_json({{"phase", "opening"},
                                                                      {"progress", 0.0},
                                                                      {"description", "未知阶段"},
                                                                      {"can_advance", true}}));
}

// Ignores the state and echoes the line limit, which lets the test see the limit the facade passes
// without depending on real summary text.
class FixedPresenter : public ports::ContextPresenter {
 public:
  std::string present(const domain::evolution::EvolutionState&, int max_lines) override {
    return "lines<=" + std::to_string(max_lines);
  }
};

// Storylines estimated past the end of an 11-chapter book end with it.
TEST(StorylineRangeTest, RangesNeverRunPastTheBook) {
  struct Case {
    const char* name;
    ordered_json line;
    int last_chapter;
    // Held as JSON rather than int so that a row can expect null, meaning the line has no such
    // key.
    ordered_json start, end;
  };
  const Case kCases[] = {
      {"end past the book",
       {{"estimated_chapter_start", 1}, {"estimated_chapter_end", 13}},
       11,
       1,
       11},
      {"inside the book", {{"estimated_chapter_start", 2}, {"estimated_chapter_end", 9}}, 11, 2, 9},
      {"start past the book",
       {{"estimated_chapter_start", 14}, {"estimated_chapter_end", 26}},
       11,
       11,
       11},
      {"unknown length", {{"estimated_chapter_start", 2}, {"estimated_chapter_end", 14}}, 0, 2, 14},
      {"no range", {{"name", "主线"}}, 11, nullptr, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ordered_json lines = ordered_json::array({c.line});
    // Clamps in place, start and end separately: for 11 chapters, 1–13 becomes 1–11 and 14–26
    // collapses to 11–11. A last chapter of 0 means the length is unknown and leaves the range
    // alone.
    clamp_storyline_ranges(lines, c.last_chapter);
    // value() with a null default reads a missing key as null, so this check cannot tell an absent
    // key from a stored null.
    EXPECT_EQ(lines[0].value("estimated_chapter_start", ordered_json()), c.start);
    EXPECT_EQ(lines[0].value("estimated_chapter_end", ordered_json()), c.end);
  }
}

class StoryEvolutionReadModelTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    add_novel("n1");
  }
  // With with_factories false both factories stay empty, the case of a facade that has no
  // evolution store. The repository lambda captures the fixture and refers to its database, so a
  // returned facade must not outlive the test.
  NarrativeEngineReadFacadeImpl facade(bool with_factories = true) {
    NarrativeEngineReadFacadeImpl::Collaborators parts;
    parts.workbench_context = [](const std::string&) {
      return ordered_json{{"storylines", {{{"id", "s1"}}}},
                          {"plot_arc", nullptr},
                          {"foreshadow_ledger", {{{"id", "f1"}}, {{"id", "f2"}}}},
                          {"chapters_digest", ordered_json::array()}};
    };
    parts.story_phase_resolver = [](const std::string&) {
      return ordered_json{{"phase", "opening"}};
    };
    if (with_factories) {
      parts.evolution_repository_factory = [this] {
        return std::make_shared<persistence::SqliteEvolutionRepository>(*db_);
      };
      parts.context_presenter_factory = [] { return std::make_shared<FixedPresenter>(); };
    }
    return NarrativeEngineReadFacadeImpl(parts);
  }
  // Stores a snapshot of n1 on branch main. The unresolved action put into its ending scene is
  // what the read model later lists under required_continuations.
  void save(const std::string& id, int chapter, const std::string& status,
            ordered_json conflicts = ordered_json::array()) {
    domain::evolution::ChapterEvolutionSnapshot snapshot;
    snapshot.snapshot_id = id;
    snapshot.novel_id = "n1";
    snapshot.branch_id = "main";
    snapshot.chapter_number = chapter;
    snapshot.status = status;
    snapshot.conflicts = std::move(conflicts);
    snapshot.ending_state.scene = {{"unresolved_actions", {"追上逃走的刺客"}}};
    persistence::SqliteEvolutionRepository(*db_).save(snapshot);
  }
  // Held for the fixture's whole life, starting before SetUp: writes run directly instead of
  // through the queue, so a read right after save() sees the row.
  persistence::SqliteWritesBypass bypass_;
};

TEST_F(StoryEvolutionReadModelTest, EmptyStaleAndConflictedSnapshots) {
  auto model = facade().get_story_evolution_read_model("n1");
  EXPECT_EQ(model["schema_version"], "1");
  EXPECT_TRUE(model["evolution_surface"]["active_snapshot"].is_null());
  EXPECT_EQ(model["evolution_surface"]["counts"],
            ordered_json({{"active", 0}, {"stale", 0}, {"blocked", 0}}));
  // The two ledger entries of the canned workbench context; no snapshot is needed for this count.
  EXPECT_EQ(model["subtext_surface"]["foreshadow_ledger_count"], 2);
  EXPECT_EQ(
      model["chronotope"],
      ordered_json({{"rows", ordered_json::array()}, {"max_chapter_in_book", 1}, {"note", ""}}));
  EXPECT_EQ(model["plot_spine"]["confluence_points"], ordered_json::array());

  // A stale snapshot is counted but never offered as the active one, even when it is the only one
  // stored.
  save("old", 1, "stale");
  model = facade().get_story_evolution_read_model("n1");
  EXPECT_TRUE(model["evolution_surface"]["active_snapshot"].is_null());
  EXPECT_EQ(model["evolution_surface"]["counts"]["stale"], 1);

  ordered_json conflicts = ordered_json::array();
  // Seven conflicts exceed the five the surface shows. The last five stay in their stored order,
  // so k1 and k2 drop out and k3 comes first.
  for (int index = 1; index <= 7; ++index)
    conflicts.push_back({{"conflict_id", "k" + std::to_string(index)}, {"message", "风险"}});
  save("live", 2, "active", conflicts);
  model = facade().get_story_evolution_read_model("n1");
  // A reference into model: assigning model again would invalidate it.
  const auto& surface = model["evolution_surface"];
  EXPECT_EQ(surface["active_snapshot"]["snapshot_id"], "live");
  // The 12 is the line limit the facade handed to the presenter.
  EXPECT_EQ(surface["active_snapshot"]["summary"], "lines<=12");
  ASSERT_EQ(surface["recent_gate_risks"].size(), 5u);
  EXPECT_EQ(surface["recent_gate_risks"][0]["conflict_id"], "k3");
  EXPECT_EQ(surface["recent_gate_risks"][4]["conflict_id"], "k7");
  EXPECT_EQ(surface["required_continuations"], ordered_json({"追上逃走的刺客"}));
  EXPECT_EQ(surface["counts"], ordered_json({{"active", 1}, {"stale", 1}, {"blocked", 0}}));

  // Without the factories the page still answers, with the empty surface.
  EXPECT_TRUE(facade(false)
                  .get_story_evolution_read_model("n1")["evolution_surface"]["active_snapshot"]
                  .is_null());
}

}  // namespace
}  // namespace vellumor::application::narrative_engine
