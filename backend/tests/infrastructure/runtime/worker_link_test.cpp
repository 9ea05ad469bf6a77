// Both ends of the worker link in one process: the worker's persistence
// commands reach the real writer, stream messages reach the backend's queue.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "infrastructure/persistence/persistence_fixture.h"
#include "infrastructure/persistence/queue/command_channel.h"
#include "infrastructure/runtime/bootstrap/state_bootstrap.h"
#include "infrastructure/runtime/channel/in_process_transport.h"
#include "infrastructure/runtime/shared_state/local_shared_dict.h"
#include "infrastructure/runtime/shared_state/shared_state_repository.h"
#include "infrastructure/runtime/streaming/streaming_bus.h"
#include "infrastructure/runtime/worker/parent_link.h"
#include "infrastructure/runtime/worker/worker_host.h"
#include "support/logging/log_capture.h"

namespace vellumor::runtime {
namespace {

// Joins a WorkerHost and a ParentLink by an in-process transport and checks what crosses between
// them. Commands submitted on the link run in the fixture's real writer, and their outcome and
// rows come back to the waiting caller. After a chapter is stored, the host's callback reloads it
// into the shared summaries; stream messages go on to the streaming bus. Delivery is asynchronous,
// so tests poll with eventually or wait on a result. The host starts before the link and is
// destroyed after it.
class WorkerLinkTest : public QueuedWriteTest {
 protected:
  void SetUp() override {
    QueuedWriteTest::SetUp();
    auto [backend_end, worker_end] = make_in_process_transport_pair();
    host = std::make_unique<WorkerHost>(
        std::move(backend_end), dict, queue().initialize(),
        [this](const std::string& novel_id, std::optional<long long> number) {
          // The stored chapter alone is read again.
          ASSERT_TRUE(number.has_value());
          // Reads the chapter back from the database into `repo`, which wraps the same dictionary
          // the host was given.
          StateBootstrap(repo, db_.get())._load_chapter(novel_id, *number);
        });
    host->start();
    link = std::make_unique<ParentLink>(std::move(worker_end));
    link->start();
  }
  void TearDown() override {
    // Both ends go before the base fixture is torn down, because the host works with its queue and
    // its callback uses db_.
    link.reset();
    host.reset();
    reset_streaming_bus_for_test();
    QueuedWriteTest::TearDown();
  }
  persistence::PersistenceCommand command(const std::string& type, const std::string& payload) {
    persistence::PersistenceCommand made;
    made.command_type = type;
    made.payload = nlohmann::json::parse(payload);
    return made;
  }

  // Declared before `repo`, whose initializer uses it: members are initialized in declaration
  // order.
  std::shared_ptr<LocalSharedDict> dict = std::make_shared<LocalSharedDict>();
  std::shared_ptr<SharedStateRepository> repo = std::make_shared<SharedStateRepository>(dict);
  std::unique_ptr<WorkerHost> host;
  std::unique_ptr<ParentLink> link;
};

// Fault: a chapter the worker stored never reached the ":chapters" summaries,
// so the status counts stayed at the last start's values.
TEST_F(WorkerLinkTest, AChapterTheWorkerStoresRefreshesTheSummaries) {
  add_novel("n1");
  // Starts from an empty list, so a size of 1 must come from the refresh.
  repo->set_chapters("n1", {});
  ASSERT_TRUE(link->command_channel()->submit(command(
      "upsert_chapter",
      R"({"novel_id":"n1","chapter_number":1,"content":"正文五个字","status":"completed"})")));
  ASSERT_TRUE(eventually([&] { return repo->get_chapters("n1").size() == 1; }));
  auto chapter = repo->get_chapters("n1")[0];
  EXPECT_EQ(chapter.status, "completed");
  // Counts characters: 正文五个字 is 5 characters but 15 bytes.
  EXPECT_EQ(chapter.word_count, 5);
}

TEST_F(WorkerLinkTest, ATrackedCommandAnswersTheWritersOutcome) {
  add_novel("n1");
  // The optional tells whether the command was accepted, so it is checked before get(), which
  // blocks until the writer has answered.
  auto done = link->command_channel()->submit_tracked(
      command("execute_sql",
              R"({"sql":"UPDATE novels SET title = ? WHERE id = ?","params":["新题","n1"]})"));
  ASSERT_TRUE(done);
  persistence::CommandResult ok = done->get();
  EXPECT_TRUE(ok.ok) << ok.error;
  // The outcome arrives after the write, so the row can be counted without polling.
  EXPECT_EQ(count("SELECT COUNT(*) FROM novels WHERE title = '新题'"), 1);
  EXPECT_TRUE(ok.rows.empty());

  // The rows a statement returns cross the link to the worker's waiter.
  auto returned = link->command_channel()->submit_tracked(command(
      "execute_sql",
      R"({"sql":"UPDATE novels SET title = ? WHERE id = ? RETURNING id, title","params":["又题","n1"],"returning":true})"));
  ASSERT_TRUE(returned);
  const persistence::CommandResult answered = returned->get();
  ASSERT_EQ(answered.rows.size(), 1u) << answered.error;
  EXPECT_EQ(answered.rows[0]["id"], "n1");
  EXPECT_EQ(answered.rows[0]["title"], "又题");

  auto failed = link->command_channel()->submit_tracked(
      command("execute_sql", R"({"sql":"UPDATE nowhere SET x = 1"})"));
  ASSERT_TRUE(failed);
  // An SQL error comes back as a result with ok false and the database's text; get() does not
  // throw it.
  persistence::CommandResult outcome = failed->get();
  EXPECT_FALSE(outcome.ok);
  EXPECT_NE(outcome.error.find("no such table"), std::string::npos) << outcome.error;
  EXPECT_TRUE(link->command_channel()->outstanding().has_value());
}

TEST_F(WorkerLinkTest, TheWorkersStreamMessagesLandInTheBackendsQueue) {
  // The backend's queue has to exist before the relayed message arrives.
  init_streaming_bus();
  Json message = Json::object();
  message["novel_id"] = "n1";
  message["chunk"] = "字";
  ASSERT_TRUE(link->stream_relay()->relay(StreamKind::kProse, message));
  ASSERT_TRUE(eventually([] { return streaming_bus().get_queue_size() == 1; }));
  EXPECT_EQ(streaming_bus().get_chunk("n1"), std::optional<std::string>("字"));
}

TEST_F(WorkerLinkTest, TheEndOfTheChannelSetsTheStopEventAndFailsWaitingCommands) {
  host->close();
  // Waits until the link has noticed the end. A command submitted after that is refused with an
  // empty optional, so the caller gets no future that nobody would answer.
  EXPECT_TRUE(link->stop_event().wait_for(std::chrono::seconds(5)));
  auto refused =
      link->command_channel()->submit_tracked(command("execute_sql", R"({"sql":"SELECT 1"})"));
  EXPECT_FALSE(refused.has_value());
}

}  // namespace
}  // namespace vellumor::runtime
