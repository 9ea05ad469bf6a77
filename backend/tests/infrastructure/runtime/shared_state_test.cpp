// The shared dictionary, its atomic operations from both sides of the channel,
// and the typed repository over it.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "common/time/timestamps.h"
#include "infrastructure/runtime/channel/channel_endpoint.h"
#include "infrastructure/runtime/channel/in_process_transport.h"
#include "infrastructure/runtime/shared_state/local_shared_dict.h"
#include "infrastructure/runtime/shared_state/runtime_state.h"
#include "infrastructure/runtime/shared_state/shared_dict_service.h"
#include "infrastructure/runtime/shared_state/shared_state_repository.h"
#include "support/logging/log_capture.h"

namespace vellumor::runtime {
namespace {

// Malformed text throws, so a typo in a literal ends the test instead of passing on a null value.
Json parse(std::string_view text) { return Json::parse(text); }

// The backend's dictionary and the worker's client, joined by an in-process channel.
struct TwoSides {
  // The dictionary is registered on the backend endpoint before either side starts, so no request
  // can arrive while there is nothing to answer it. The remote client comes last because it works
  // through the worker endpoint.
  TwoSides() {
    auto [backend_end, worker_end] = make_in_process_transport_pair();
    backend = std::make_unique<ChannelEndpoint>(std::move(backend_end), "backend");
    worker = std::make_unique<ChannelEndpoint>(std::move(worker_end), "worker");
    serve_shared_dict(*backend, *local);
    backend->start();
    worker->start();
    remote = std::make_shared<RemoteSharedDict>(*worker);
  }
  // Member order matters: destruction runs from the bottom up, so the client goes before the
  // worker endpoint it refers to, and the dictionary outlives the backend endpoint that serves it.
  std::shared_ptr<LocalSharedDict> local = std::make_shared<LocalSharedDict>();
  std::unique_ptr<ChannelEndpoint> backend;
  std::unique_ptr<ChannelEndpoint> worker;
  std::shared_ptr<RemoteSharedDict> remote;
};

TEST(SharedDictTest, BothSidesSeeOneDictionary) {
  TwoSides sides;
  sides.remote->set("novel:n1", parse(R"({"b":1,"a":2})"));
  // "b" still comes before "a", so key order survives the trip through the channel.
  EXPECT_EQ(sides.local->get("novel:n1")->dump(), R"({"b":1,"a":2})");
  sides.local->set("novel:n2", Json::array());
  EXPECT_EQ(sides.remote->keys("novel:"), (std::vector<std::string>{"novel:n1", "novel:n2"}));
  EXPECT_EQ(sides.remote->get("missing"), std::nullopt);
  EXPECT_TRUE(sides.remote->erase("novel:n2"));
  EXPECT_FALSE(sides.remote->erase("novel:n2"));

  struct Row {
    const char* name;
    // nullopt means the key does not exist before the merge, which differs from a stored value
    // that is not a map.
    std::optional<Json> stored;
    MergeOptions options;
    // What merge returns. It is true when the entry was a map or was created, even if a broken
    // guard held back every field.
    bool written;
    std::optional<std::string> after;
  };
  MergeOptions create;
  create.create_if_missing = true;
  // The stamp is added after the merged fields, which is why the created entry reads
  // {"x":1,"novel_id":"n9"}.
  create.stamp_novel_id = "n9";
  // A guard decided where the dictionary lives: "x" is laid over only while "s" is absent or
  // "running".
  const auto guard = [](std::vector<std::string> fields) {
    MergeOptions options;
    options.guard_key = "s";
    options.guard_value = "running";
    options.guarded_fields = std::move(fields);
    return options;
  };
  // Each row merges {"x":1}. With "s" stopped and "x" guarded, "x" stays 0; with only "y" guarded,
  // the same merge sets "x" to 1. An array is left as it is even when creation is allowed, because
  // creation covers only an absent key.
  const Row rows[] = {
      {"absent, no create", std::nullopt, MergeOptions{}, false, std::nullopt},
      {"absent, create", std::nullopt, create, true, R"({"x":1,"novel_id":"n9"})"},
      {"not a map", Json::array(), create, false, "[]"},
      {"map", parse(R"({"x":0,"y":2})"), MergeOptions{}, true, R"({"x":1,"y":2})"},
      {"guard holds", parse(R"({"s":"running","x":0})"), guard({"x"}), true,
       R"({"s":"running","x":1})"},
      {"guard key absent", parse(R"({"x":0})"), guard({"x"}), true, R"({"x":1})"},
      {"guard broken", parse(R"({"s":"stopped","x":0})"), guard({"x"}), true,
       R"({"s":"stopped","x":0})"},
      {"guard broken, field not guarded", parse(R"({"s":"stopped","x":0})"), guard({"y"}), true,
       R"({"s":"stopped","x":1})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears what the previous row left, without which the "absent" rows would find an entry.
    sides.local->erase("k");
    if (row.stored) sides.local->set("k", *row.stored);
    // The merge goes through the channel and the result is read on the backend side, so the
    // options must survive the crossing as well.
    EXPECT_EQ(sides.remote->merge("k", parse(R"({"x":1})"), row.options), row.written);
    auto after = sides.local->get("k");
    EXPECT_EQ(after ? std::optional<std::string>(after->dump()) : std::nullopt, row.after);
  }
}

// Local and remote threads add differently named fields to one record at the same time. If a merge
// were a separate read and write, two of them could start from the same copy and the later write
// would drop the other's field.
TEST(SharedDictTest, MergesFromBothProcessesAtOnceLoseNoField) {
  TwoSides sides;
  // update_shared_novel_state works on the installed dictionary, so it has to be the same one the
  // remote side reaches. It is process-wide and is uninstalled at the end so that later tests do
  // not inherit it.
  install_shared_state(sides.local);
  constexpr int kThreadsPerSide = 4;
  constexpr int kFieldsPerThread = 150;
  MergeOptions options;
  options.create_if_missing = true;
  options.stamp_novel_id = "n1";
  options.stamp_updated_at = true;

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreadsPerSide; ++t) {
    // The thread number is captured by value because the loop goes on changing it. A failed ASSERT
    // in here leaves only this thread's function, not the test.
    threads.emplace_back([t] {
      for (int i = 0; i < kFieldsPerThread; ++i) {
        Json fields = Json::object();
        fields["local_" + std::to_string(t) + "_" + std::to_string(i)] = i;
        ASSERT_TRUE(update_shared_novel_state("n1", fields));
      }
    });
    threads.emplace_back([t, &sides, &options] {
      for (int i = 0; i < kFieldsPerThread; ++i) {
        Json fields = Json::object();
        fields["remote_" + std::to_string(t) + "_" + std::to_string(i)] = i;
        ASSERT_TRUE(sides.remote->merge("novel:n1", fields, options));
        // Ids do not overlap between threads: thread 0 adds id0 to id149, thread 1 adds id150 to
        // id299, and so on up to id599.
        ASSERT_TRUE(
            sides.remote->list_add("_all_novels", "id" + std::to_string(t * kFieldsPerThread + i)));
      }
    });
  }
  // The threads hold references to locals of this test, and the counts below are final only once
  // all of them have ended.
  for (auto& thread : threads) thread.join();

  Json record = get_shared_novel_state("n1");
  // 2 sides x 4 threads x 150 fields is 1200, plus novel_id and _updated_at makes 1202.
  EXPECT_EQ(record.size(), 2u * kThreadsPerSide * kFieldsPerThread + 2);
  EXPECT_EQ(record["novel_id"], "n1");
  EXPECT_TRUE(record["_updated_at"].is_number());
  EXPECT_EQ(sides.local->get("_all_novels")->size(),
            std::size_t{kThreadsPerSide * kFieldsPerThread});
  install_shared_state(nullptr);
}

// The first update finds no entry and creates it with its id and time stamp; the second must add
// its field without replacing the record. An unknown novel reads as an empty object, not as an
// error.
TEST(RuntimeStateTest, UpdateCreatesTheEntryAndLaterUpdatesKeepOtherFields) {
  auto dict = std::make_shared<LocalSharedDict>();
  install_shared_state(dict);
  update_shared_novel_state("n1", parse(R"({"status":"running"})"));
  update_shared_novel_state("n1", parse(R"({"stage":"writing"})"));
  Json entry = get_shared_novel_state("n1");
  EXPECT_EQ(entry["status"], "running");
  EXPECT_EQ(entry["stage"], "writing");
  EXPECT_EQ(entry["novel_id"], "n1");
  EXPECT_TRUE(entry["_updated_at"].is_number());
  EXPECT_EQ(get_shared_novel_state("other"), Json::object());
  install_shared_state(nullptr);
}

class RepositoryTest : public ::testing::Test {
 protected:
  // Declared before the repository, whose initializer uses it. Tests also write to it directly, to
  // store records the repository itself would not produce.
  std::shared_ptr<LocalSharedDict> dict = std::make_shared<LocalSharedDict>();
  SharedStateRepository repo{dict};
};

// The record leaves out most fields and stores two in awkward forms: a null current_act reads as
// no value, and the string "yes" counts as true for a flag.
TEST_F(RepositoryTest, ReadsMissingFieldsWithTheirDefaults) {
  const double before = timestamps::epoch_seconds();
  dict->set(
      "novel:n1",
      parse(
          R"({"novel_id":"n1","title":"长夜","current_act":null,"has_active_invocation":"yes"})"));
  auto state = repo.get_novel_state("n1");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->current_stage, "writing");
  EXPECT_EQ(state->autopilot_status, "stopped");
  EXPECT_EQ(state->target_words_per_chapter, 2500);
  EXPECT_EQ(state->current_act, std::nullopt);
  EXPECT_TRUE(state->has_active_invocation) << "counts by its truth";
  // The record has no _updated_at, so the default is the time of the read, which cannot be earlier
  // than the time taken before it.
  EXPECT_GE(state->_updated_at, before);
  // to_dict writes all fields, including those filled from defaults, with novel_id first.
  EXPECT_EQ(state->to_dict().size(), 23u);
  EXPECT_EQ(state->to_dict().begin().key(), "novel_id");
}

// novel_id is the one field without a default. The typed read logs the failure once and returns
// nothing, while the raw read hands back the record unchanged.
TEST_F(RepositoryTest, ARecordWithoutNovelIdIsOnlyReadableRaw) {
  LogCapture log;
  dict->set("novel:n1", parse(R"({"title":"x"})"));
  EXPECT_EQ(repo.get_novel_state("n1"), std::nullopt);
  EXPECT_EQ(log.count("解析小说状态失败"), 1u);
  EXPECT_EQ(repo.get_raw_state("n1")->dump(), R"({"title":"x"})");
}

TEST_F(RepositoryTest, TypedUpdatesKeepLooseFieldsAndIgnoreUnknownNames) {
  NovelState state;
  state.novel_id = "n1";
  repo.set_novel_state("n1", state);
  // writing_substep is not a field of the typed state, so only a raw merge can add it.
  ASSERT_TRUE(repo.merge_raw_state("n1", parse(R"({"writing_substep":"macro_planning"})")));
  EXPECT_TRUE(repo.get_raw_state("n1")->contains("writing_substep"));

  const double stamped = (*repo.get_raw_state("n1"))["_updated_at"].get<double>();
  repo.update_novel_state("n1", parse(R"({"current_beat_index":3,"not_a_field":1})"));
  Json raw = *repo.get_raw_state("n1");
  EXPECT_TRUE(raw.contains("writing_substep")) << "a typed update merges; loose fields stay";
  EXPECT_FALSE(raw.contains("not_a_field"));
  EXPECT_EQ(raw["current_beat_index"], 3);
  // Not strictly greater, since two updates can fall on the same clock reading.
  EXPECT_GE(raw["_updated_at"].get<double>(), stamped);
  EXPECT_EQ(repo.get_all_novel_ids(), std::vector<std::string>{"n1"});
}

// Unlike update_shared_novel_state, the repository's updates never create a record, so a late
// update cannot bring back a novel that was removed. The id list stays empty too.
TEST_F(RepositoryTest, UpdatesOfAnAbsentNovelCreateNothing) {
  repo.update_novel_state("ghost", parse(R"({"current_beat_index":3})"));
  EXPECT_FALSE(repo.merge_raw_state("ghost", parse(R"({"x":1})")));
  EXPECT_EQ(repo.get_raw_state("ghost"), std::nullopt);
  EXPECT_TRUE(repo.get_all_novel_ids().empty());
}

// c9 has a new id but number 2, so it takes the place of c2. c1 arrives with number 7 and is
// matched by its id. c3 matches neither way and goes to the end. Replaced chapters keep their
// position in the list.
TEST_F(RepositoryTest, UpdateChapterReplacesBySameIdOrNumberElseAppends) {
  repo.set_chapters("n1", {{"c1", 1, "一", "draft", 10}, {"c2", 2, "二", "draft", 20}});
  repo.update_chapter("n1", {"c9", 2, "新二", "completed", 30});
  repo.update_chapter("n1", {"c1", 7, "移", "draft", 5});
  repo.update_chapter("n1", {"c3", 3, "三", "draft", 0});
  std::string numbers;
  for (const auto& chapter : repo.get_chapters("n1"))
    numbers += chapter.id + ":" + std::to_string(chapter.number) + " ";
  EXPECT_EQ(numbers, "c1:7 c9:2 c3:3 ");
}

// One entry without an id discards the whole list, including the readable c1, and is logged once.
TEST_F(RepositoryTest, AnUnreadableChapterEntryEmptiesTheList) {
  LogCapture log;
  dict->set("novel:n1:chapters", parse(R"([{"id":"c1","number":1},{"title":"no id"}])"));
  EXPECT_TRUE(repo.get_chapters("n1").empty());
  EXPECT_EQ(log.count("解析章节列表失败"), 1u);
}

TEST_F(RepositoryTest, HeartbeatIsAliveOnlyWhenYoungerThanTheMaximumAge) {
  struct Row {
    const char* name;
    std::optional<double> age;
    bool alive;
  };
  // The limit itself is already too old: 60 s is dead. The 59.9 s row leaves a tenth of a second
  // for the check to run before the heartbeat crosses the limit.
  const Row rows[] = {{"59.9 s", 59.9, true}, {"60 s", 60.0, false}, {"none", std::nullopt, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    dict->erase("_daemon_heartbeat");
    if (row.age) dict->set("_daemon_heartbeat", timestamps::epoch_seconds() - *row.age);
    EXPECT_EQ(repo.is_daemon_alive(), row.alive);
  }
  repo.update_daemon_heartbeat();
  EXPECT_TRUE(repo.is_daemon_alive());
}

TEST_F(RepositoryTest, ClearNovelKeepsAuditKeys) {
  NovelState state;
  state.novel_id = "n1";
  repo.set_novel_state("n1", state);
  repo.set_storylines("n1", Json::array());
  repo.set_last_audit("n1", Json::object());
  repo.set_audit_progress("n1", Json::object());
  repo.clear_novel("n1");
  // Keys come back sorted, not in the order they were written. The "_all_novels" key itself
  // remains, holding no ids.
  EXPECT_EQ(dict->keys(""), (std::vector<std::string>{"_all_novels", "novel:n1:audit_progress",
                                                      "novel:n1:last_audit"}));
  EXPECT_TRUE(repo.get_all_novel_ids().empty());
}

TEST(RepositoryWithoutDictionaryTest, ReadsGiveAbsentValuesWhenTheBackendIsGone) {
  TwoSides sides;
  sides.backend->close();
  // The worker learns of the close on its own time, so the reads wait for it; otherwise they could
  // start while the channel still looked open.
  ASSERT_TRUE(sides.worker->wait_closed(std::chrono::seconds(5)));
  // Reads through a closed channel must look like an empty dictionary instead of throwing: lists
  // are empty, single values absent, the daemon not alive and a merge not written.
  SharedStateRepository repo(sides.remote);
  EXPECT_TRUE(repo.get_storylines("n1").empty());
  EXPECT_EQ(repo.get_plot_arc("n1"), std::nullopt);
  EXPECT_TRUE(repo.get_chapters("n1").empty());
  EXPECT_FALSE(repo.is_daemon_alive());
  EXPECT_FALSE(repo.merge_raw_state("n1", Json::object()));
  EXPECT_TRUE(repo.get_all_novel_ids().empty());
  repo.set_bible("n1", Json::object());  // skipped, no throw
}

}  // namespace
}  // namespace vellumor::runtime
