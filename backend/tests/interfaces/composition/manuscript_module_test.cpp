// The storage and manuscript modules built through their constructors over a
// temporary database file, with fakes for the ports of other subsystems: no
// container, provider or process database handle is asked for anything.

#include "interfaces/composition/manuscript_module.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "application/bible/bible_lookup.h"
#include "application/knowledge/knowledge_service.h"
#include "application/novels/chapter_draft_store.h"
#include "application/novels/chapter_service.h"
#include "application/novels/novel_service.h"
#include "infrastructure/config/paths.h"
#include "infrastructure/persistence/persistence_fixture.h"
#include "infrastructure/persistence/queue/persistence_handlers.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_repository.h"
#include "interfaces/composition/storage_module.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace vellumor::interfaces::composition_test {
namespace {

using Json = nlohmann::json;

// Keeps the keys in call order and drops the values, so front() is the first variable the novel
// use cases wrote.
struct RecordingHub final : application::VariableHubWriter {
  void set_value(const application::NovelVariableWrite& write) override {
    keys.push_back(write.key);
  }
  std::vector<std::string> keys;
};

// Says yes for exactly one novel id and reads no database. A true has_bible for a novel without a
// bibles row can therefore only have come through this port.
struct BibleOf final : application::BibleLookup {
  explicit BibleOf(std::string id) : novel_id(std::move(id)) {}
  bool has_bible(const std::string& id) override { return id == novel_id; }
  std::string novel_id;
};

struct RecordingListener final : application::ChapterChangeListener {
  void chapters_changed(const std::string& novel_id, std::optional<int> number) override {
    // The parentheses are needed because + binds tighter than ?:, so the suffix must be chosen
    // before it is appended.
    calls.push_back(novel_id + (number ? "/" + std::to_string(*number) : "/*"));
  }
  std::vector<std::string> calls;
};

struct RecordingRenumber final : application::ChapterRenumberCoordinator {
  void on_chapter_deleted(const std::string& novel_id, int number) override {
    calls.push_back(novel_id + "/" + std::to_string(number));
  }
  std::vector<std::string> calls;
};

// Each test gets a storage module composed over the fixture's own database, while the process's
// data folder points at a separate temporary directory. TearDown fails the test if a database file
// has appeared in that directory.
class ManuscriptModuleTest : public QueuedWriteTest {
 protected:
  void SetUp() override {
    // Where the process's database would be opened: it must stay empty.
    env_.set("VELLUMOR_PROD_DATA_DIR", (process_dir_ / "data").string());
    paths::reset_data_dir_for_test();
    persistence::register_chapter_delete_handler();
    QueuedWriteTest::SetUp();
    // db_ is dereferenced here, so the base SetUp has to run first.
    storage_ = compose_storage(*db_);
  }
  void TearDown() override {
    // The storage was composed over the base fixture's database, so it is released before the base
    // TearDown runs.
    storage_.reset();
    QueuedWriteTest::TearDown();
    // process_dir_ is a member and outlives TearDown, so its folder has not yet been removed when
    // this looks for the file.
    EXPECT_FALSE(std::filesystem::exists(process_dir_ / "data" / "vellumor.db"));
    paths::reset_data_dir_for_test();
  }

  // Ties the title to the id, so book("m1") is titled "书 m1" and a row can be matched to its
  // novel. It touches no fixture state, which lets several threads call it at once.
  static application::CreateNovelInput book(const std::string& novel_id) {
    application::CreateNovelInput input;
    input.novel_id = novel_id;
    input.title = "书 " + novel_id;
    input.author = "作者";
    return input;
  }
  // The query must name its column "value" and take one placeholder, filled by key. A missing row
  // gives a null Json, so comparing it with an expected value fails instead of throwing.
  Json column(const std::string& sql, const std::string& key) {
    const auto row = db_->fetch_one(sql, Json::array({key}));
    return row ? (*row)["value"] : Json();
  }

  // Members are destroyed in reverse order: the storage goes first, then the environment is
  // restored, and the folder is removed last.
  TempDir process_dir_;
  ScopedEnv env_;
  std::unique_ptr<StorageModule> storage_;
};

// Every port the module was given is the one its use cases call, and every
// write lands in the database the storage was composed over.
TEST_F(ManuscriptModuleTest, UseCasesCallTheGivenPortsAndWriteTheGivenDatabase) {
  auto hub = std::make_unique<RecordingHub>();
  auto listener = std::make_unique<RecordingListener>();
  auto renumber = std::make_unique<RecordingRenumber>();
  // The references are taken before the pointers are moved. Moving a unique_ptr leaves the object
  // where it is, so they stay valid for as long as the new owner keeps the fakes.
  RecordingHub& hub_calls = *hub;
  RecordingListener& listener_calls = *listener;
  RecordingRenumber& renumber_calls = *renumber;
  ManuscriptPorts ports;
  ports.variable_hub = std::move(hub);
  ports.bible_lookup = std::make_unique<BibleOf>("m1");
  ports.chapter_listener = std::move(listener);
  ports.renumber_coordinator = std::move(renumber);
  const auto manuscript = compose_manuscript(*storage_, std::move(ports));

  manuscript->novels().create_novel(book("m1"));
  manuscript->novels().create_novel(book("m2"));
  EXPECT_EQ(column("SELECT title AS value FROM novels WHERE id = ?", "m1"), "书 m1");
  // Stops the test here on an empty list, because front() on an empty vector is undefined.
  ASSERT_FALSE(hub_calls.keys.empty());
  EXPECT_EQ(hub_calls.keys.front(), "novel.title");
  // Neither novel has a row in bibles, so the different answers for m1 and m2 come from BibleOf
  // alone.
  EXPECT_TRUE(manuscript->novels().get_novel("m1")->has_bible);
  EXPECT_FALSE(manuscript->novels().get_novel("m2")->has_bible);

  manuscript->novels().add_chapter("m1", "m1-c1", 1, "开篇", "山门前");
  manuscript->novels().add_chapter("m1", "m1-c2", 2, "下山", "雨夜");
  manuscript->chapters().update_chapter_by_novel_and_number("m1", 2, "雨夜行路");
  EXPECT_EQ(column("SELECT content AS value FROM chapters WHERE id = ?", "m1-c2"), "雨夜行路");
  manuscript->drafts().save_draft("m1", "m1-c2", 2, "旧稿", "", "pre_regen");
  ASSERT_EQ(manuscript->drafts().list_drafts("m1", 2).size(), 1u);

  // Removing chapter 1 of two leaves a gap at the front, so m1-c2 must move from number 2 to 1.
  manuscript->chapters().delete_chapter("m1-c1");
  EXPECT_EQ(column("SELECT number AS value FROM chapters WHERE id = ?", "m1-c2"), 1);
  EXPECT_EQ(renumber_calls.calls, std::vector<std::string>{"m1/1"});
  // In order: adding chapter 1, adding chapter 2, updating chapter 2, then the deletion, which is
  // told without a number. Saving the draft adds no entry.
  EXPECT_EQ(listener_calls.calls, (std::vector<std::string>{"m1/1", "m1/2", "m1/2", "m1/*"}));
  EXPECT_EQ(manuscript->renumber_coordinator(), &renumber_calls);
}

// Without ports the use cases leave their steps out: nothing is mirrored or
// told, and has_bible follows the bible rows of the module's own database.
TEST_F(ManuscriptModuleTest, PortsLeftOutLeaveTheirStepsOut) {
  // The empty braces leave every port pointer null.
  const auto manuscript = compose_manuscript(*storage_, {});
  manuscript->novels().create_novel(book("p1"));
  manuscript->novels().add_chapter("p1", "p1-c1", 1, "开篇", "山门前");
  EXPECT_FALSE(manuscript->novels().get_novel("p1")->has_bible);
  // Waits for the insert, so the row is there when the next get_novel looks. The same novel then
  // turns from false to true, which shows the answer is looked up afresh.
  db_->execute_and_wait("INSERT INTO bibles (id, novel_id) VALUES ('bible-p1', 'p1')",
                        Json::array());
  EXPECT_TRUE(manuscript->novels().get_novel("p1")->has_bible);
  manuscript->chapters().delete_chapter("p1-c1");
  EXPECT_EQ(manuscript->novels().count_chapters("p1"), 0u);
  EXPECT_EQ(manuscript->hooks().micro_beat_store, nullptr);
  EXPECT_EQ(manuscript->renumber_coordinator(), nullptr);
}

// The ports both processes hand over are the stores of the backend, over the
// storage's database: the bible rows answer has_bible, the micro beats reach
// the story knowledge's chapter summary.
TEST_F(ManuscriptModuleTest, SharedPortsAreTheStoresOverTheStorageDatabase) {
  ManuscriptPorts ports = shared_manuscript_ports(*storage_);
  // dynamic_cast gives null for a null port as well as for another type, so this one check covers
  // both.
  EXPECT_NE(dynamic_cast<application::StoreBibleLookup*>(ports.bible_lookup.get()), nullptr);
  EXPECT_NE(dynamic_cast<application::KnowledgeMicroBeatStore*>(ports.micro_beat_store.get()),
            nullptr);
  EXPECT_NE(ports.variable_hub, nullptr);
  EXPECT_NE(ports.renumber_coordinator, nullptr);
  ports.variable_hub.reset();  // the Hub is the process's, not this test's
  const auto manuscript = compose_manuscript(*storage_, std::move(ports));

  manuscript->novels().create_novel(book("s1"));
  db_->execute_and_wait("INSERT INTO bibles (id, novel_id) VALUES ('bible-s1', 's1')",
                        Json::array());
  EXPECT_TRUE(manuscript->novels().get_novel("s1")->has_bible);
  // The test never adds a chapter 3 or a knowledge row for s1, so the row found below must come
  // from this call.
  manuscript->hooks().micro_beat_store->patch_chapter_micro_beats("s1", 3,
                                                                  R"([{"description":"拔剑"}])");
  // Queued writes have to finish before the query below reads the table directly.
  ASSERT_TRUE(idle());
  const auto beats = db_->fetch_one(
      "SELECT micro_beats FROM chapter_summaries WHERE chapter_number = 3 AND knowledge_id IN "
      "(SELECT id FROM knowledge WHERE novel_id = ?)",
      Json::array({"s1"}));
  ASSERT_TRUE(beats.has_value());
  // Looks for the description inside the stored text, so the test does not depend on how the JSON
  // around it is laid out.
  EXPECT_NE((*beats)["micro_beats"].get<std::string>().find("拔剑"), std::string::npos);
}

// One module serves every request thread at once.
TEST_F(ManuscriptModuleTest, OneModuleServesManyThreadsAtOnce) {
  // Composed without ports, so the threads do not share a recording fake, whose plain vector has
  // no lock.
  const auto manuscript = compose_manuscript(*storage_, {});
  std::vector<std::thread> threads;
  // Sized before the threads start and never resized. Each thread writes only its own int, so no
  // lock is needed.
  std::vector<int> found(4, 0);
  for (int index = 0; index < 4; ++index) {
    // index is copied because the loop goes on changing it. The rest is captured by reference and
    // outlives the threads, which are joined below.
    threads.emplace_back([&, index] {
      const std::string id = "t" + std::to_string(index);
      manuscript->novels().create_novel(book(id));
      manuscript->novels().add_chapter(id, id + "-c1", 1, "开篇", "正文" + id);
      for (int round = 0; round < 5; ++round) {
        if (manuscript->novels().has_novel(id) &&
            manuscript->chapters().get_chapter_by_novel_and_number(id, 1)) {
          ++found[static_cast<std::size_t>(index)];
        }
        // The result is dropped; the call makes each thread read the whole list while others may
        // still be writing.
        manuscript->novels().list_novels_text();
      }
    });
  }
  // found may be read only after the joins, which also make every thread's writes visible here.
  for (auto& thread : threads) thread.join();
  // Each of the four threads must succeed in all five of its rounds; a single failed lookup would
  // leave a 4.
  EXPECT_EQ(found, (std::vector<int>{5, 5, 5, 5}));
  EXPECT_EQ(manuscript->novels().list_novels().size(), 4u);
}

}  // namespace
}  // namespace vellumor::interfaces::composition_test
