// Checkpoints, branches, checkout and hard reset, semantic snapshots and the
// side-data renumbering after a chapter delete, on a real database file with
// the persistence queue's writer running.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "application/novels/chapter_renumber/chapter_renumber_coordinator.h"
#include "application/novels/chapter_renumber/chapter_renumber_extensions.h"
#include "application/snapshots/snapshot_service.h"
#include "application/worldline/unified_checkpoint_service.h"
#include "domain/foreshadowing/foreshadowing_registry.h"
#include "domain/ports/vector_store.h"
#include "infrastructure/persistence/persistence_fixture.h"
#include "infrastructure/persistence/repositories/sqlite_foreshadowing_repository.h"
#include "infrastructure/runtime/shared_state/local_shared_dict.h"
#include "infrastructure/runtime/shared_state/shared_state_repository.h"
#include "support/logging/log_capture.h"
#include "support/null_vector_store.h"

namespace vellumor::application::worldline {
namespace {

using Json = nlohmann::ordered_json;

// Supplies the real database, the foreshadowing ledger and small builders for books, hooks and
// snapshots. Chapters are written directly on the connection and committed, while ledger saves go
// through the queue, so tests wait for idle() before they read what a queued write changed.
class WorldlineStoreTest : public QueuedWriteTest {
 protected:
  void SetUp() override {
    // Done before the base set-up, so the handler for restore commands is in place before a test
    // can queue one.
    register_chapter_set_restore_handler();
    QueuedWriteTest::SetUp();
    // Needs db_, which the base class has just created.
    ledger_ = std::make_shared<persistence::SqliteForeshadowingRepository>(*db_);
  }

  // The service gets plain pointers to the fixture's database and ledger, so it must not outlive
  // the test body. What it records lives in the database, so a second instance would see the same
  // checkpoints.
  UnifiedCheckpointServiceImpl checkpoints() {
    return UnifiedCheckpointServiceImpl({db_.get(), ledger_.get(), {}});
  }
  snapshots::SnapshotServiceImpl snapshot_service() {
    return snapshots::SnapshotServiceImpl({db_.get(), ledger_.get(), {}});
  }

  // Chapters 1..n with the given statuses; texts "正文{n}".
  void book(const std::string& novel_id, const std::vector<std::string>& statuses) {
    add_novel(novel_id);
    auto& connection = db_->get_connection();
    for (std::size_t i = 0; i < statuses.size(); ++i) {
      const int number = static_cast<int>(i) + 1;
      connection.execute(
          "INSERT INTO chapters (id, novel_id, number, title, content, outline, status) VALUES (?, "
          "?, ?, ?, ?, ?, ?)",
          nlohmann::json::array(
              {chapter_id(novel_id, number), novel_id, number, "第" + std::to_string(number) + "章",
               "正文" + std::to_string(number), "大纲" + std::to_string(number), statuses[i]}));
    }
    // Other SQLite connections see the new rows only after the commit, and the services under test
    // may read or write through another one.
    connection.commit();
  }
  // One more chapter of a book that exists.
  void chapter(const std::string& novel_id, int number, const std::string& content,
               const std::string& status = "draft") {
    db_->get_connection().execute(
        "INSERT INTO chapters (id, novel_id, number, title, content, outline, status) VALUES (?, "
        "?, ?, ?, ?, ?, ?)",
        nlohmann::json::array({chapter_id(novel_id, number), novel_id, number,
                               "第" + std::to_string(number) + "章", content,
                               "大纲" + std::to_string(number), status}));
    db_->get_connection().commit();
  }
  // Ids are predictable, such as cp-c1 for chapter 1 of cp, which lets tests name a chapter
  // without reading it back. The id keeps the original number even if the chapter is renumbered
  // later.
  static std::string chapter_id(const std::string& novel_id, int number) {
    return novel_id + "-c" + std::to_string(number);
  }

  // One hook planted in each of the given chapters.
  void hooks(const std::string& novel_id, const std::vector<int>& planted) {
    // Hook ids and texts follow the position in the list, not the chapter, so several hooks can
    // share a chapter.
    domain::ForeshadowingRegistry registry("fr-" + novel_id, domain::NovelId(novel_id));
    for (std::size_t i = 0; i < planted.size(); ++i) {
      registry.register_(domain::Foreshadowing("h" + std::to_string(i), planted[i],
                                               "伏笔" + std::to_string(i),
                                               domain::ImportanceLevel::kMedium));
    }
    ledger_->save(registry);
    // The save is queued; without this wait a following read could miss the hooks. A failed ASSERT
    // leaves this helper but not the test that called it.
    ASSERT_TRUE(idle());
  }
  // Call it only for a book whose ledger has been saved, because the result is used without a
  // check. The chapters come in the ledger's own order and are not sorted, so expected lists must
  // follow the order in which the hooks were registered.
  std::vector<int> planted(const std::string& novel_id) {
    std::vector<int> chapters;
    for (const auto& hook : ledger_->get_by_novel_id(domain::NovelId(novel_id))->foreshadowings()) {
      chapters.push_back(hook.planted_in_chapter());
    }
    return chapters;
  }

  // chapter number -> id, as stored now.
  std::map<int, std::string> chapters_of(const std::string& novel_id) {
    // The map sorts by number, so callers get chapters in reading order although the query asks
    // for none. Two rows with the same number would show as one entry.
    std::map<int, std::string> numbers;
    for (const auto& row : db_->fetch_all("SELECT id, number FROM chapters WHERE novel_id = ?",
                                          nlohmann::json::array({novel_id}))) {
      numbers[row["number"].get<int>()] = row["id"].get<std::string>();
    }
    return numbers;
  }
  std::string main_head(const std::string& novel_id) {
    const auto row =
        db_->fetch_one("SELECT head_id FROM novel_branches WHERE novel_id = ? AND name = 'main'",
                       nlohmann::json::array({novel_id}));
    // A missing main branch and a branch without a head both give an empty string.
    return row && (*row)["head_id"].is_string() ? (*row)["head_id"].get<std::string>() : "";
  }
  // The creation time takes its last digit from the length of the id: s-nested has 8 characters
  // and gets second 08, s-escaped gets 09. Ids of equal length therefore share one time, so a test
  // must not rely on their order.
  void insert_snapshot(const std::string& id, const std::string& novel_id,
                       const std::string& graph_state, const std::string& foreshadow_state = "{}") {
    db_->execute_and_wait(
        "INSERT INTO novel_snapshots (id, novel_id, name, trigger_type, branch_name, created_at, "
        "graph_state, "
        "foreshadow_state) VALUES (?, ?, ?, 'MANUAL', 'main', ?, ?, ?)",
        nlohmann::json::array({id, novel_id, "快照" + id,
                               "2026-01-01T00:00:0" + std::to_string(id.size() % 10) + "+00:00",
                               graph_state, foreshadow_state}));
  }
  // The column name is pasted into the statement because SQL parameters cannot stand for names;
  // pass fixed column names here. The stored text is returned as it is, so tests can check its
  // exact form and not just its parsed value.
  std::string column(const std::string& snapshot_id, const std::string& name) {
    return db_
        ->fetch_one("SELECT " + name + " AS v FROM novel_snapshots WHERE id = ?",
                    nlohmann::json::array({snapshot_id}))
        ->at("v")
        .get<std::string>();
  }

  // No parent is set: for a checkpoint the service then takes the head of the named branch.
  ports::RevisionPointRequest point(const std::string& novel_id, const std::string& name,
                                    const std::string& branch = "main") {
    ports::RevisionPointRequest request;
    request.novel_id = novel_id;
    request.trigger_type = "MANUAL";
    request.name = name;
    request.branch_name = branch;
    return request;
  }

  std::shared_ptr<persistence::SqliteForeshadowingRepository> ledger_;
};

// ---------------------------------------------------------------- coordinator

class RecordingExtension final : public ChapterRenumberExtension {
 public:
  RecordingExtension(std::string name, std::vector<std::string>& order, bool fail = false)
      : name_(std::move(name)), order_(order), fail_(fail) {}
  std::string name() const override { return name_; }
  void apply(const domain::ChapterRenumberSpec&, const ChapterRenumberContext&) override {
    order_.push_back(name_);
    if (fail_) throw std::runtime_error("坏了");
  }

 private:
  std::string name_;
  // A reference to the test's own list, which must outlive the coordinator. Extensions sharing one
  // list show the order in which they ran.
  std::vector<std::string>& order_;
  bool fail_;
};

// Notes which deletion and which collections it was handed. The fixed result of 3 is what the test
// later looks for in the log line about processed vectors.
class RenumberingStore final : public domain::VectorStore {
 public:
  std::optional<int> renumber_chapter_metadata_for_novel(
      const domain::ChapterRenumberSpec& spec,
      const std::vector<std::string>& collections) override {
    seen.push_back(spec.deleted_chapter_number);
    names = collections;
    return 3;
  }
  // The rest of the store is not used by the renumbering.
  void insert(std::string_view, std::string_view, const domain::EmbeddingVector&,
              const nlohmann::ordered_json&) override {}
  std::vector<domain::VectorSearchHit> search(std::string_view, const domain::EmbeddingVector&,
                                              int) override {
    return {};
  }
  void delete_(std::string_view, std::string_view) override {}
  void create_collection(std::string_view, int) override {}
  void delete_collection(std::string_view) override {}
  std::vector<std::string> list_collections() override { return {}; }
  std::optional<std::size_t> count(std::string_view) override { return std::nullopt; }

  std::vector<std::int64_t> seen;
  std::vector<std::string> names;
};

// A number at or above the deleted chapter goes down by one, but not below 1. Deleting chapter 1
// turns 1, 2, 4, 5, 7 into 1, 1, 3, 4, 6; deleting chapter 5 leaves 1, 2 and 4 alone and moves 5
// and 7 to 4 and 6. The second half applies the same rule to snapshot JSON and checks that a
// failing step does not stop the later ones.
TEST_F(WorldlineStoreTest, CoordinatorShiftsLedgerAndSnapshotJsonAndKeepsGoingPastAFailure) {
  struct Case {
    int deleted;
    std::vector<int> ledger_after;
  };
  // Hooks planted in chapters 1, 2, 4, 5, 7.
  const Case kCases[] = {
      {1, {1, 1, 3, 4, 6}},  // a reference to the deleted first chapter stays 1
      {5, {1, 2, 4, 4, 6}},  // 5 becomes 4, 4 stays 4
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.deleted);
    const std::string novel = "rn" + std::to_string(c.deleted);
    add_novel(novel);
    hooks(novel, {1, 2, 4, 5, 7});
    build_default_chapter_renumber_coordinator(*db_, {ledger_})
        ->on_chapter_deleted(novel, c.deleted);
    // The ledger change may still be in the queue when the coordinator returns, so the read has to
    // wait.
    ASSERT_TRUE(idle());
    EXPECT_EQ(planted(novel), c.ledger_after);
  }

  // Snapshot JSON after deleting chapter 5.
  add_novel("rs");
  // Mixes keys that hold chapter numbers, at the top and deep inside a list, with a count and two
  // booleans. Only 7 and 6 may change: count is not a chapter key, and true is not a number even
  // under current_chapter.
  insert_snapshot(
      "s-nested", "rs",
      R"({"chapter": 7, "arcs": [{"beats": {"chapter_number": 6, "flag": true}}], "count": 9,)"
      R"( "current_chapter": true})");
  insert_snapshot("s-escaped", "rs", R"({"name":"\u6797","chapter":2})");
  // One column cannot be parsed and the other can, which shows that the columns of a row are
  // handled separately.
  insert_snapshot("s-broken", "rs", "{not json", R"({"planted_in_chapter": 6})");
  std::vector<std::string> order;
  auto store = std::make_shared<RenumberingStore>();
  RenumberingStore* vectors = store.get();
  ChapterRenumberDefaults defaults;
  // A ledger step that fails must not stop the others.
  struct FailingLedger final : domain::ForeshadowingRepository {
    void save(const domain::ForeshadowingRegistry&) override {}
    std::optional<domain::ForeshadowingRegistry> get_by_novel_id(const domain::NovelId&) override {
      return std::nullopt;
    }
    void delete_(const domain::NovelId&) override {}
    std::optional<domain::ForeshadowingRegistry> change(
        const domain::NovelId&, const std::function<void(domain::ForeshadowingRegistry&)>&,
        const domain::RegistryChangeLimits&) override {
      // The ledger step fails in change(), after the coordinator has begun its work, so the steps
      // behind it are the ones at risk.
      throw std::runtime_error("账本坏了");
    }
  };
  defaults.foreshadowing_repository = std::make_shared<FailingLedger>();
  // The store is shared, not moved, so the raw pointer kept above stays valid for the checks after
  // the run.
  defaults.vector_store = store;
  defaults.extra_extensions = {std::make_shared<RecordingExtension>("extra_a", order),
                               std::make_shared<RecordingExtension>("extra_b", order)};
  LogCapture log;
  const auto coordinator = build_default_chapter_renumber_coordinator(*db_, std::move(defaults));
  std::vector<std::string> names;
  for (const auto& extension : coordinator->extensions()) names.push_back(extension->name());
  // The order matters: the built-in steps come first and the extra ones follow in the order they
  // were given.
  EXPECT_EQ(names, (std::vector<std::string>{"foreshadow_registry", "vector_store",
                                             "novel_snapshots_json", "extra_a", "extra_b"}));
  coordinator->on_chapter_deleted("rs", 5);
  ASSERT_TRUE(idle());
  // The failure is reported under the extension's name and is not passed on to the caller.
  EXPECT_TRUE(log.contains("章号重排扩展失败: foreshadow_registry")) << log.dump();
  EXPECT_EQ(vectors->seen, (std::vector<std::int64_t>{5}));
  EXPECT_EQ(vectors->names, default_vector_collection_names("rs"));
  EXPECT_TRUE(log.contains("向量章号元数据已处理 3 条（含 id 重挂） novel=rs"));
  EXPECT_EQ(order, (std::vector<std::string>{"extra_a", "extra_b"}));
  // Chapter 7 became 6 and the nested 6 became 5, while the count and the booleans kept their
  // values. The comparison is on text, so the spacing and key order of the written JSON are pinned
  // too.
  EXPECT_EQ(
      column("s-nested", "graph_state"),
      R"({"chapter": 6, "arcs": [{"beats": {"chapter_number": 5, "flag": true}}], "count": 9, "current_chapter": true})");
  // No number changes, but the text is written back in the standard form.
  EXPECT_EQ(column("s-escaped", "graph_state"), R"({"name": "林", "chapter": 2})");
  EXPECT_EQ(column("s-broken", "graph_state"), "{not json");
  EXPECT_EQ(column("s-broken", "foreshadow_state"), R"({"planted_in_chapter": 5})");
  EXPECT_TRUE(log.contains("快照 s-broken 列 graph_state 非 JSON，跳过章号修正"));

  // A store that cannot renumber is skipped without a log line.
  LogCapture quiet;
  ChapterRenumberDefaults plain;
  plain.vector_store = std::make_shared<NullVectorStore>();
  build_default_chapter_renumber_coordinator(*db_, std::move(plain))->on_chapter_deleted("rs", 1);
  EXPECT_FALSE(quiet.contains("向量章号")) << quiet.dump();
}

// ---------------------------------------------------------------- checkpoints

TEST_F(WorldlineStoreTest, CheckpointsRecordWrittenChaptersAndDrawAGraph) {
  book("cp", {"completed", "draft", "completed"});
  chapter("cp", 4, " \n ");  // an empty chapter holds nothing a reset could lose
  hooks("cp", {1, 2});
  auto service = checkpoints();
  const std::string first = service.create_checkpoint(point("cp", "第一"));
  const auto record = service.get_checkpoint(first);
  ASSERT_TRUE(record);
  // A draft the author has not approved yet is part of the book at that point.
  EXPECT_EQ((*record)["chapter_pointers"],
            Json::array({chapter_id("cp", 1), chapter_id("cp", 2), chapter_id("cp", 3)}));
  EXPECT_EQ((*record)["foreshadow_state"], (Json{{"count", 2}, {"pending", 2}}));
  EXPECT_EQ((*record)["bible_state"]["exists"], false);
  EXPECT_EQ((*record)["story_state"], Json::object());
  EXPECT_EQ((*record)["parent_id"], nullptr);

  // Naming a branch that does not exist yet creates it. This checkpoint starts without a parent
  // and leaves main's head alone, so the next one on main still follows the first.
  const std::string alt = service.create_checkpoint(point("cp", "支线起点", "alt"));
  const std::string second = service.create_checkpoint(point("cp", "第二"));
  EXPECT_EQ((*service.get_checkpoint(second))["parent_id"], first)
      << "the branch head is the parent";
  const auto branches = service.list_branches("cp");
  ASSERT_EQ(branches.size(), 2u);
  EXPECT_EQ(branches[0]["name"], "main");
  EXPECT_EQ(branches[0]["is_default"], 1);
  EXPECT_EQ(branches[1]["name"], "alt");
  EXPECT_EQ(branches[1]["is_default"], 0);

  // Merge edges follow the parent edge; an edge may name a soft-deleted parent.
  const auto alt_branch = branches[1]["id"].get<std::string>();
  // Makes a new checkpoint on main whose parent is main's old head and whose second, merge parent
  // is the head of alt.
  const std::string merged =
      service.merge_branch("cp", alt_branch, "main", std::nullopt, std::nullopt);
  // The deletion hides the node but keeps the edge that leads from it, so the graph below has
  // three nodes and still names the deleted one as a source.
  service.delete_checkpoint("cp", first);
  const auto graph = service.get_checkpoint_graph("cp");
  ASSERT_EQ(graph["nodes"].size(), 3u);
  EXPECT_EQ(graph["head_id"], merged);
  EXPECT_EQ(graph["nodes"][2]["name"], "alt 汇入 main");
  EXPECT_EQ(
      graph["edges"],
      (Json::array({Json{{"from", first}, {"to", second}}, Json{{"from", second}, {"to", merged}},
                    Json{{"from", alt}, {"to", merged}, {"kind", "merge"}}})));
  EXPECT_EQ(graph["nodes"][0]["world_slice"], Json::object());
  EXPECT_EQ(graph["nodes"][0]["rollback_slice"]["to_chapter"], nullptr);

  // Merge refusals, and another book's branch is not found.
  add_novel("cp-other");
  // The inner catch checks the message and throws again, so the outer macro can check the type as
  // well.
  EXPECT_THROW(
      {
        try {
          service.merge_branch("cp-other", alt_branch, "main", std::nullopt, std::nullopt);
        } catch (const ports::RevisionValueError& error) {
          EXPECT_STREQ(error.what(), "source_branch_not_found");
          throw;
        }
      },
      ports::RevisionValueError);
  db_->execute_and_wait(
      "INSERT INTO novel_branches (id, novel_id, name, head_id) VALUES ('bare', 'cp', 'bare', "
      "NULL)",
      nlohmann::json::array());
  // A branch without a head has no checkpoint to merge from, so the merge is refused.
  EXPECT_THROW(service.merge_branch("cp", "bare", "main", std::nullopt, std::nullopt),
               ports::RevisionValueError);

  // Branch updates: an empty storyline unbinds, nothing given changes nothing,
  // another book's branch stays as it was.
  service.update_branch("cp", alt_branch, std::nullopt, std::string("sl-1"));
  EXPECT_EQ(service.get_branch_by_storyline("cp", "sl-1").value()["id"], alt_branch);
  // The novel id must match the branch's owner. A mismatch changes nothing and raises no error,
  // which the loop below confirms by the old name.
  service.update_branch("cp-other", alt_branch, std::string("偷改"), std::nullopt);
  service.update_branch("cp", alt_branch, std::nullopt, std::string(""));
  EXPECT_FALSE(service.get_branch_by_storyline("cp", "sl-1"));
  for (const auto& branch : service.list_branches("cp")) {
    if (branch["id"] == alt_branch) {
      EXPECT_EQ(branch["name"], "alt");
    }
  }
  // Another book's checkpoint delete changes nothing.
  service.delete_checkpoint("cp-other", second);
  EXPECT_TRUE(service.get_checkpoint(second));
}

// A book keeps its newest automatic chapter checkpoints and every one a
// branch head or a merge points at; the author's own stay, a dropped one's
// child takes its parent, and every checkpoint kept still opens.
TEST_F(WorldlineStoreTest, AutomaticChapterCheckpointsKeepTheNewestAndTheOnesPointedAt) {
  book("cp", {"completed"});
  auto service = checkpoints();
  auto chapter_point = [&](int number) {
    auto request = point("cp", "第" + std::to_string(number) + "章自动快照");
    // This trigger type marks a checkpoint as automatic; the author's own, of type MANUAL, is not
    // subject to the limit.
    request.trigger_type = "CHAPTER";
    return service.create_checkpoint(request);
  };
  std::vector<std::string> automatic;
  for (int number = 1; number <= 3; ++number) automatic.push_back(chapter_point(number));
  // Points a second branch at the very first checkpoint, which alone must save it from being
  // dropped.
  const std::string branch = service.create_branch("cp", "支线", automatic[0], std::nullopt);
  const std::string manual = service.create_checkpoint(point("cp", "作者的存档"));
  // Brings the automatic ones to 30. The newest twenty are indexes 10 to 29; index 0 stays for its
  // branch, and 1 to 9 go.
  for (int number = 4; number <= 30; ++number) automatic.push_back(chapter_point(number));

  const auto kept = [&](const std::string& id) { return service.get_checkpoint(id).has_value(); };
  EXPECT_TRUE(kept(automatic[0])) << "a branch starts there";
  for (std::size_t i = 1; i < 10; ++i) EXPECT_FALSE(kept(automatic[i])) << i;
  for (std::size_t i = 10; i < automatic.size(); ++i) EXPECT_TRUE(kept(automatic[i])) << i;
  ASSERT_TRUE(kept(manual));
  // The manual checkpoint was made on top of index 2. As 2 and 1 are dropped, its parent moves
  // back step by step until it reaches index 0, which is kept.
  EXPECT_EQ((*service.get_checkpoint(manual))["parent_id"], automatic[0])
      << "the dropped parent's parent";
  // The same happens on the other side: indexes 3 to 9 are gone, so index 10 now follows the
  // manual checkpoint.
  EXPECT_EQ((*service.get_checkpoint(automatic[10]))["parent_id"], manual);
  // The twenty newest and the one the branch points at.
  EXPECT_EQ(count("SELECT COUNT(*) FROM novel_checkpoints WHERE novel_id = 'cp' AND trigger_type = "
                  "'CHAPTER'"),
            21);
  const auto graph = service.get_checkpoint_graph("cp");
  EXPECT_EQ(graph["head_id"], automatic.back());
  for (const auto& edge : graph["edges"]) {
    EXPECT_TRUE(kept(edge["from"].get<std::string>())) << "no edge names a dropped checkpoint";
  }
  EXPECT_FALSE(branch.empty());
}

// Ten characters go in and the first eight come out, in the order of the input. A missing field is
// filled from what is at hand, the key for a name and an empty text for a location or residue.
TEST(WorldSliceRules, EightCharactersAndItemsWithTheirFallbacks) {
  Json characters = Json::object();
  for (int i = 0; i < 10; ++i)
    characters["c" + std::to_string(i)] = Json{{"name", "人" + std::to_string(i)}};
  // Replacing an existing key keeps its place in the ordered object, so c0 is still the first
  // character of the slice.
  characters["c0"] = Json::object();  // name falls back to the key, status to "alive"
  const Json ending{{"scene", {{"time_anchor", "黄昏"}, {"location", "渡口"}}},
                    {"characters", characters},
                    {"items", {{"sword", {{"holder_character_id", "c1"}}}}}};
  // The list of two gives an actions count of 2; a conflicts value that is not a list counts as 0
  // instead of failing.
  const Json slice = world_slice_of(4, ending, Json::array({1, 2}), Json("not a list"));
  EXPECT_EQ(slice["characters"].size(), 8u);
  EXPECT_EQ(slice["characters"][0],
            (Json{{"id", "c0"}, {"name", "c0"}, {"status", "alive"}, {"location", ""}}));
  EXPECT_EQ(slice["items"][0], (Json{{"id", "sword"}, {"name", "sword"}, {"holder", "c1"}}));
  EXPECT_EQ(slice["emotional_residue"], "");
  EXPECT_EQ(slice["actions_count"], 2);
  EXPECT_EQ(slice["conflicts_count"], 0);
}

// ---------------------------------------------------------------- checkout and hard reset

TEST_F(WorldlineStoreTest, CheckoutKeepsChaptersAndHardResetDeletesWithBackups) {
  auto dict = std::make_shared<runtime::LocalSharedDict>();
  // The repository is global to the process. It is given a local dictionary so the test can read
  // what the services publish, and is cleared again at the end so later tests do not see it.
  runtime::init_shared_state_repository(dict);
  struct Case {
    const char* name;
    bool reset;
    std::vector<std::string> statuses_at_checkpoint;  // the book when the checkpoint is made
    int chapters_added_after;                         // completed chapters written after it
    int deleted_expected;
    std::vector<int> numbers_left;
  };
  const Case kCases[] = {
      {"checkout keeps every chapter", false, {"completed", "completed"}, 2, 0, {1, 2, 3, 4}},
      {"reset deletes later chapters", true, {"completed", "completed"}, 2, 2, {1, 2}},
      {"reset keeps a draft that existed at the checkpoint",
       true,
       {"completed", "draft"},
       1,
       1,
       {1, 2}},
      {"reset to no pointers in an empty book", true, {}, 0, 0, {}},
  };
  int round = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string novel = "hr" + std::to_string(round++);
    book(novel, c.statuses_at_checkpoint);
    auto service = checkpoints();
    auto request = point(novel, "目标");
    // The storyline has to reappear in the shared dictionary after the operation, which shows that
    // the state came from the checkpoint.
    request.story_state = Json{{"storylines", Json::array({Json{{"id", "sl"}}})}};
    const std::string target = service.create_checkpoint(request);
    // Later chapters, written after the checkpoint.
    for (int extra = 0; extra < c.chapters_added_after; ++extra) {
      // Numbers go on after the existing chapters: two at the checkpoint and two later ones give 3
      // and 4.
      const int number = static_cast<int>(c.statuses_at_checkpoint.size()) + extra + 1;
      db_->get_connection().execute(
          "INSERT INTO chapters (id, novel_id, number, content, status) VALUES (?, ?, ?, ?, "
          "'completed')",
          nlohmann::json::array(
              {chapter_id(novel, number), novel, number, "后来" + std::to_string(number)}));
      db_->get_connection().commit();
    }
    const auto result =
        c.reset ? service.hard_reset(novel, target) : service.checkout(novel, target);
    std::vector<int> left;
    // The map is sorted by number, so the list can be compared directly with the expected one.
    for (const auto& [number, id] : chapters_of(novel)) left.push_back(number);
    EXPECT_EQ(left, c.numbers_left);
    EXPECT_EQ(result.deleted_chapters, c.deleted_expected);
    EXPECT_EQ(main_head(novel), target);
    const auto stash = service.get_checkpoint(result.stash_id);
    ASSERT_TRUE(stash);
    // The stash is marked by the operation that made it, so a reset can be told from a checkout
    // afterwards.
    EXPECT_EQ((*stash)["trigger_type"], c.reset ? "PRE_RESET" : "STASH");
    EXPECT_EQ(dict->get("novel:" + novel + ":storylines").value_or(nlohmann::json())[0]["id"],
              "sl");
    // Every deleted chapter's text is kept as a backup draft.
    EXPECT_EQ(
        count("SELECT COUNT(*) FROM chapter_drafts WHERE novel_id = ? AND source = 'hard_reset'",
              nlohmann::json::array({novel})),
        c.deleted_expected);
  }

  // restored_chapters counts pointers whose chapters are gone.
  book("hr-gone", {"completed", "completed", "completed"});
  auto service = checkpoints();
  const std::string target = service.create_checkpoint(point("hr-gone", "三章"));
  db_->get_connection().execute("DELETE FROM chapters WHERE id = ?",
                                nlohmann::json::array({chapter_id("hr-gone", 3)}));
  db_->get_connection().commit();
  // The count is 3, the number of pointers in the checkpoint, although one of the three chapters
  // has just been removed and checkout does not bring it back.
  EXPECT_EQ(service.checkout("hr-gone", target).restored_chapters, 3);

  // Empty pointers with chapters: refused, nothing deleted, the stash stays as main's head.
  book("hr-none", {});
  // Empty chapters are not recorded in a checkpoint, so this book has two rows and a checkpoint
  // without pointers. A reset to it would delete the whole book, which is why it is refused.
  chapter("hr-none", 1, "");
  chapter("hr-none", 2, "");
  const std::string empty = service.create_checkpoint(point("hr-none", "空"));
  EXPECT_THROW(service.hard_reset("hr-none", empty), ports::RevisionValueError);
  EXPECT_EQ(chapters_of("hr-none").size(), 2u);
  // The stash is stored before the refusal, so it is there even though the reset did not happen.
  EXPECT_EQ((*service.get_checkpoint(main_head("hr-none")))["trigger_type"], "PRE_RESET");

  // Unknown and foreign targets are refused before anything is stored: no stash.
  for (const auto& [target_id, message] : std::vector<std::pair<std::string, std::string>>{
           {"missing", "checkpoint 不存在: missing"}, {target, "checkpoint 不属于该作品"}}) {
    try {
      service.checkout("hr-none", target_id);
      ADD_FAILURE() << "no refusal for " << target_id;
    } catch (const ports::RevisionValueError& error) {
      EXPECT_EQ(error.what(), message);
    }
    // Still the stash of the refused reset: a checkout that had got as far as storing its own
    // would show STASH here.
    EXPECT_EQ((*service.get_checkpoint(main_head("hr-none")))["trigger_type"], "PRE_RESET");
  }
  runtime::init_shared_state_repository(nullptr);
}

// Fault: each deletion of a reset was its own transaction, so a failing
// third deletion left half a book with stale side data.
TEST_F(WorldlineStoreTest, AFailingDeletionInsideAResetChangesNothing) {
  // The checkpoint knows only chapter 1, so a reset has to delete chapters 2 to 6. Hooks and a
  // snapshot that refer to those chapters are the side data that must change together with them or
  // not at all.
  book("aon", {"completed"});
  auto service = checkpoints();
  const std::string target = service.create_checkpoint(point("aon", "只有第一章"));
  for (int number = 2; number <= 6; ++number)
    chapter("aon", number, "正文" + std::to_string(number));
  hooks("aon", {2, 5, 6});
  insert_snapshot("aon-s", "aon", R"({"chapter": 6})");
  const std::string head_before = main_head("aon");
  // Taken before the attempt, since the backup drafts are written within the same reset and must
  // vanish with it.
  const auto drafts_before = count("SELECT COUNT(*) FROM chapter_drafts");
  // The third of five deletions (highest first: 6, 5, 4, ...) aborts.
  db_->get_connection().execute(
      "CREATE TRIGGER refuse_fourth BEFORE DELETE ON chapter_rows WHEN old.id = 'aon-c4' "
      "BEGIN SELECT RAISE(ABORT, '磁盘出错'); END");
  // The commit makes the trigger visible to the connection that performs the deletes.
  db_->get_connection().commit();
  // Chapters 6 and 5 are already deleted when chapter 4 fails, so the work done for them has to be
  // rolled back.
  EXPECT_THROW(service.hard_reset("aon", target), std::exception);
  EXPECT_EQ(chapters_of("aon").size(), 6u);
  // Had the first two deletions stuck, the hooks would stand at 2, 4, 4 and the snapshot's chapter
  // at 4.
  EXPECT_EQ(planted("aon"), (std::vector<int>{2, 5, 6}));
  EXPECT_EQ(column("aon-s", "graph_state"), R"({"chapter": 6})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM chapter_drafts"), drafts_before);
  // Only the stash is new, and main's head is on it.
  const auto stash = service.get_checkpoint(main_head("aon"));
  ASSERT_TRUE(stash);
  EXPECT_EQ((*stash)["trigger_type"], "PRE_RESET");
  // The stash is stored outside the transaction that failed, and it follows the old head like any
  // other checkpoint on main.
  EXPECT_EQ((*stash)["parent_id"], head_before);

  // Without the trigger the same reset goes through and the side data follows.
  db_->get_connection().execute("DROP TRIGGER refuse_fourth");
  db_->get_connection().commit();
  const auto result = service.hard_reset("aon", target);
  EXPECT_EQ(result.deleted_chapters, 5);
  EXPECT_EQ(chapters_of("aon"), (std::map<int, std::string>{{1, "aon-c1"}}));
  // The numbers shrink with each deletion from the top: 2, 5, 6 becomes 2, 5, 5, then 2, 4, 4,
  // then 2, 3, 3, then 2, 2, 2 and at last 1, 1, 1.
  EXPECT_EQ(planted("aon"), (std::vector<int>{1, 1, 1}));
  EXPECT_EQ(column("aon-s", "graph_state"), R"({"chapter": 1})");
  // The draft keeps the number the chapter had before the reset, so the author can find its text
  // under the old place.
  const auto kept = db_->fetch_one(
      "SELECT content, outline, chapter_id FROM chapter_drafts WHERE chapter_number = 4 "
      "AND novel_id = 'aon' AND source = 'hard_reset'");
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)["content"], "正文4");
  EXPECT_EQ((*kept)["outline"], "大纲4");
  EXPECT_EQ((*kept)["chapter_id"], "aon-c4");
  EXPECT_EQ(main_head("aon"), target);
}

// Fault: a reset whose wait ran out said nothing had changed, and the queued
// deletes ran later all the same (or at the next start).
TEST_F(WorldlineStoreTest, AResetTheWriterDidNotReachInTimeIsWithdrawnAndNeverRuns) {
  // The plan keeps chapter 1 by id, so chapter 2 is the one a late run would delete.
  book("slow", {"completed"});
  chapter("slow", 2, "后来写的");
  ChapterSetRestorePlan plan;
  plan.novel_id = "slow";
  plan.keep_ids = {chapter_id("slow", 1)};
  plan.draft_source = "hard_reset";
  plan.log_prefix = "[UnifiedCheckpoint]";
  // Short, so the wait runs out while the writer is still held; it must stay below the time the
  // test blocks the writer, which here is until the release.
  plan.wait = std::chrono::milliseconds(300);

  // The writer is busy with something else for longer than the reset waits.
  std::promise<void> release;
  // A shared future can be copied, which a handler stored in the queue needs; a plain future can
  // only be moved.
  std::shared_future<void> released = release.get_future().share();
  // The handler blocks the writer itself, so commands queued after it cannot run until the test
  // lets go.
  queue().register_handler("hold_writer", [released](const nlohmann::json&) { released.wait(); });
  ASSERT_TRUE(queue().push("hold_writer", nlohmann::json::object()));
  try {
    // Queues the restore behind the blocked command, waits 300 milliseconds and must then throw.
    restore_chapter_set(*db_, plan, {});
    ADD_FAILURE() << "the reset answered success without running";
  } catch (const std::runtime_error& error) {
    // The message promises the author that nothing was changed, and the checks below hold it to
    // that.
    EXPECT_NE(std::string(error.what()).find("已撤回，全书未作改动"), std::string::npos)
        << error.what();
  }
  // Has to come before idle(): the queue cannot drain while the writer waits for this promise.
  // Once freed, the writer reaches the withdrawn command, which must then do nothing.
  release.set_value();
  ASSERT_TRUE(idle());
  EXPECT_EQ(chapters_of("slow").size(), 2u) << "the withdrawn reset ran after all";
  // No backup draft either, so the withdrawn command did not even start its work.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chapter_drafts WHERE novel_id = 'slow'"), 0);

  // A restore command this process never issued (one replayed after a restart) is dropped.
  const auto replayed =
      queue().push_and_wait("restore_chapter_set",
                            nlohmann::json{{"novel_id", "slow"},
                                           {"chapter_ids", {chapter_id("slow", 2)}},
                                           {"draft_source", "hard_reset"},
                                           {"main_head", nullptr},
                                           {"ticket", "from-before-the-restart"}},
                            std::chrono::seconds(10));
  EXPECT_TRUE(replayed.ok) << replayed.error;
  EXPECT_EQ(chapters_of("slow").size(), 2u);

  // With time to run, the same reset goes through.
  plan.wait = std::chrono::seconds(30);
  // The earlier failure leaves nothing behind that would block the same plan from being used
  // again.
  EXPECT_EQ(restore_chapter_set(*db_, plan, {}).deleted_ids,
            (std::vector<std::string>{chapter_id("slow", 2)}));
  EXPECT_EQ(chapters_of("slow"), (std::map<int, std::string>{{1, chapter_id("slow", 1)}}));
}

// ---------------------------------------------------------------- snapshots

TEST_F(WorldlineStoreTest, SnapshotsListDeleteAndRollBack) {
  // The second chapter is a draft and must be part of the snapshot all the same.
  book("sn", {"completed", "draft"});
  auto service = snapshot_service();
  auto request = point("sn", "快照一");
  request.story_state = Json{{"情节", "开端"}};
  const std::string root = service.create_snapshot(request);
  request.name = "快照二";
  // The request is used again for the third snapshot, so both later ones get root as their parent
  // and carry the same story state.
  request.parent_id = root;
  const std::string child_a = service.create_snapshot(request);
  request.name = "快照三";
  const std::string child_b = service.create_snapshot(request);
  const auto single = service.get_snapshot(root);
  ASSERT_TRUE(single);
  EXPECT_EQ((*single)["chapter_pointers"], Json::array({"sn-c1", "sn-c2"}));
  // Escaped non-ASCII in the stored JSON, read back as text.
  EXPECT_EQ(column(root, "story_state"), R"({"\u60c5\u8282": "\u5f00\u7aef"})");
  EXPECT_EQ((*single)["story_state"], (Json{{"情节", "开端"}}));

  // Deleting the parent re-attaches both children to its own parent (none).
  add_novel("sn-other");
  // The owner is checked before anything is deleted, so the next line can still delete the
  // snapshot for its real owner.
  EXPECT_THROW(service.delete_snapshot(root, std::string("sn-other")),
               ports::SnapshotOwnershipError);
  EXPECT_TRUE(service.delete_snapshot(root, std::string("sn")));
  // A snapshot that is already gone gives false, not an exception.
  EXPECT_FALSE(service.delete_snapshot(root, std::string("sn")));
  for (const auto& id : {child_a, child_b})
    EXPECT_EQ((*service.get_snapshot(id))["parent_snapshot_id"], nullptr);

  // A row with null display fields is listed with defaults instead of emptying the list.
  db_->execute_and_wait(
      "INSERT INTO novel_snapshots (id, novel_id, name, trigger_type, branch_name, created_at) "
      "VALUES ('nulls', 'sn', NULL, 'AUTO', 'main', NULL)",
      nlohmann::json::array());
  const auto list = service.list_snapshots("sn");
  // The two children and the row with null fields; root has been deleted.
  ASSERT_EQ(list.size(), 3u);
  bool found = false;
  for (const auto& item : list) {
    // Looks the row up by id, since the place of a row without a time is not part of what is
    // tested.
    if (item["id"] != "nulls") continue;
    found = true;
    EXPECT_EQ(item["name"], "");
    EXPECT_EQ(item["created_at"], "");
  }
  EXPECT_TRUE(found);

  // Rollback keeps the draft chapter that existed at snapshot time, deletes
  // the one written after it and keeps its text.
  chapter("sn", 3, "后来");
  // The snapshot points at chapters 1 and 2, so chapter 3, added just before, is the one to go.
  const auto rolled = service.rollback_to_snapshot("sn", child_a);
  EXPECT_EQ(rolled.deleted_chapter_ids, (std::vector<std::string>{"sn-c3"}));
  EXPECT_EQ(chapters_of("sn").size(), 2u);
  EXPECT_TRUE(rolled.has_engine_state);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chapter_drafts WHERE source = 'snapshot_rollback' AND "
                  "chapter_id = 'sn-c3'"),
            1);
  // A rollback, too, checks that the snapshot belongs to the given novel.
  EXPECT_THROW(service.rollback_to_snapshot("sn-other", child_a), ports::SnapshotOwnershipError);
}

}  // namespace
}  // namespace vellumor::application::worldline
