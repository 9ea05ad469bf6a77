// The autopilot's watch and diagnostics routes on the real backend program
// (worker off): the stream headers, bad input, the refusal of an unknown
// book, the ends of the watches of a stopped book, and what the diagnostics
// see.

#include <sqlite3.h>
#include <chrono>
#include <thread>

#include <filesystem>

#include "autopilot_watch_reader.h"
#include "manuscript_http_fixture.h"

namespace {

using nlohmann::ordered_json;

class AutopilotWatchRoutesTest : public ManuscriptHttpTest {
 protected:
  using Stream = WatchedStream;
  // Reads a watch to its end, or until `enough` frames have come: a log
  // stream stays open after its book stopped, so the caller says when it has
  // seen what it looks for.
  static Stream watch(const std::string& path, std::size_t enough = SIZE_MAX) {
    Stream stream = read_watch(*backend_, path,
                               [enough](const auto& frames) { return frames.size() >= enough; });
    if (!stream.answered && stream.frames.size() < enough)
      ADD_FAILURE() << "GET " << path << ": no answer";
    return stream;
  }
  static std::string path(const std::string& id, const std::string& what) {
    return "/api/v1/autopilot/" + id + what;
  }
};

TEST_F(AutopilotWatchRoutesTest,
       WatchesOfAnUnknownBookAreRefusedAndOfAStoppedBookEndOnTheirFirstTick) {
  // A book the database does not hold (never made, or deleted) has no watch,
  // as it has no other autopilot route.
  for (const char* route : {"/chapter-stream", "/events", "/stream", "/log-stream"}) {
    SCOPED_TRACE(route);
    const Stream ghost = watch(path("watch-ghost", route));
    EXPECT_EQ(ghost.status, 404);
    EXPECT_TRUE(ghost.frames.empty());
  }

  create_novel("watch-stopped");
  const Stream stopped = watch(path("watch-stopped", "/chapter-stream"));
  EXPECT_EQ(stopped.status, 200);
  EXPECT_EQ(stopped.content_type.rfind("text/event-stream", 0), 0u);
  EXPECT_EQ(stopped.cache_control, "no-cache");
  EXPECT_EQ(stopped.buffering, "no");
  ASSERT_FALSE(stopped.frames.empty());
  EXPECT_EQ(stopped.frames[0]["type"], "connected");
  EXPECT_EQ(stopped.frames[0]["message"], "章节内容流已连接");
  ASSERT_EQ(stopped.frames.size(), 2u);
  EXPECT_EQ(stopped.frames[1]["type"], "autopilot_stopped");
  EXPECT_EQ(stopped.frames[1]["message"], "自动驾驶已停止: stopped");
  const Stream events = watch(path("watch-stopped", "/events"));
  ASSERT_EQ(events.frames.size(), 1u) << "the snapshot that shows the end of the run is the last";
  EXPECT_EQ(events.frames[0]["autopilot_status"], "stopped");
  EXPECT_EQ(events.frames[0]["completed_chapters"], 0);
  // A stopped run does not end the log stream: read its opening only.
  const Stream log = watch(path("watch-stopped", "/stream"), 1);
  ASSERT_FALSE(log.frames.empty());
  EXPECT_EQ(log.frames[0]["metadata"], ordered_json({{"stage", "planning"},
                                                     {"stage_label", "宏观规划"},
                                                     {"autopilot_status", "stopped"},
                                                     {"autopilot_status_label", "已停止"}}));
}

TEST_F(AutopilotWatchRoutesTest, BadInputIsRefusedBeforeAnyStreamStarts) {
  struct Case {
    const char* method;
    std::string path;
    const char* field;
  };
  const Case cases[] = {
      {"GET", path("watch-bad", "/stream?after_seq=-1"), "query.after_seq"},
      {"GET", path("watch-bad", "/stream?after_seq=x"), "query.after_seq"},
      {"GET", path("watch-bad", "/log-stream?after_seq=-1"), "query.after_seq"},
      {"POST", "/api/v1/autopilot/system/resources/cleanup-idle?idle_seconds=x",
       "query.idle_seconds"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.path);
    expect_refusal(call(row.method, row.path), 422, row.field);
  }
}

TEST_F(AutopilotWatchRoutesTest, DiagnosticsSeeTheQueueThePoolTheSharedStateAndTheDatabaseLock) {
  create_novel("diag-book");
  auto debug = call("GET", path("diag-book", "/stream-debug")).body;
  EXPECT_EQ(debug["novel_id"], "diag-book");
  EXPECT_EQ(debug["is_daemon"], false);
  if (debug["queue_available"] == false) {
    EXPECT_EQ(debug["queue_size"], 0);
    EXPECT_TRUE(debug["sample_message"].is_null());
  }
  EXPECT_EQ(call("GET", path("diag-book", "/stream-debug")).body, debug)
      << "looking twice changes nothing";

  auto shared = call("GET", "/api/v1/autopilot/debug/shared-state?novel_id=zz").body;
  EXPECT_EQ(shared["state_available"], true);
  EXPECT_EQ(shared["novel_state"], ordered_json::object());
  EXPECT_TRUE(shared["novel_age_seconds"].is_null());

  // The pool's threads take their names as they start, which a busy machine
  // may not have let them do yet when the backend first answers.
  auto pool = call("GET", "/api/v1/autopilot/debug/thread-pool").body;
  for (int attempt = 0; attempt < 200 && pool["threads_count"] != 12; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pool = call("GET", "/api/v1/autopilot/debug/thread-pool").body;
  }
  EXPECT_EQ(pool["max_workers"], 12);
  EXPECT_EQ(pool["threads_count"], 12) << pool.dump().substr(0, 400);
  EXPECT_GT(pool["all_threads"].size(), 12u);

  auto stats = call("GET", "/api/v1/autopilot/system/cache/stats").body;
  EXPECT_EQ(stats["name"], "shared_state");
  EXPECT_EQ(stats["max_size"], 1000);
  EXPECT_EQ(stats["ttl_seconds"], 1.0);
  EXPECT_TRUE(call("POST", "/api/v1/autopilot/system/cache/cleanup").body["cleaned"].is_number());
  auto resources = call("GET", "/api/v1/autopilot/system/resources").body;
  EXPECT_TRUE(resources["details"].contains("threadpool:sse-executor"))
      << resources.dump().substr(0, 400);

  // Fault: an idle clean-up used to shut the routes' pool down, and every
  // autopilot route answered 500 afterwards.
  ASSERT_EQ(call("POST", "/api/v1/autopilot/system/resources/cleanup-idle?idle_seconds=0").status,
            200);
  EXPECT_EQ(call("POST", "/api/v1/autopilot/diag-book/start").status, 200);
  EXPECT_EQ(call("GET", path("diag-book", "/status")).status, 200);
  EXPECT_EQ(call("POST", "/api/v1/autopilot/diag-book/stop").status, 200);

  auto all = call("GET", "/api/v1/autopilot/debug/all?novel_id=diag-book").body;
  EXPECT_EQ(all["database"]["accessible"], true) << all.dump().substr(0, 400);
  EXPECT_EQ(all["thread_pool"]["sse_threads"], 12);
  EXPECT_EQ(all["novel"]["in_shared_memory"], true);
  EXPECT_EQ(all["novel"]["status"], "stopped");

  auto free_lock = call("GET", "/api/v1/autopilot/debug/db-lock").body;
  EXPECT_EQ(free_lock["db_exists"], true);
  EXPECT_EQ(free_lock["lock_test"], "success");

  // A write transaction held elsewhere: the probe gives up after its short wait.
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open((backend_->data_dir() / "vellumor.db").string().c_str(), &holder),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto locked = call("GET", "/api/v1/autopilot/debug/db-lock").body;
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  EXPECT_EQ(locked["lock_test"].get<std::string>().rfind("locked: ", 0), 0u) << locked.dump();
}

}  // namespace
