// Publication of autopilot AI sessions into the novel's live record, with an
// in-process shared dictionary standing in for the backend's.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "infrastructure/runtime/shared_state/autopilot_session_publisher.h"
#include "infrastructure/runtime/shared_state/local_shared_dict.h"
#include "infrastructure/runtime/shared_state/runtime_state.h"
#include "interfaces/api/ai_invocations/autopilot_publication.h"

namespace {

using namespace vellumor;
using domain::InvocationSessionStatus;
using Json = nlohmann::ordered_json;

// A dictionary the process cannot reach: every call fails.
class UnreachableDict final : public runtime::SharedDict {
 public:
  // Throwing, where an empty optional could be returned, keeps a broken channel distinct from a
  // key that is merely absent.
  std::optional<runtime::Json> get(std::string_view) override {
    throw std::runtime_error("channel closed");
  }
  void set(std::string_view, runtime::Json) override { throw std::runtime_error("channel closed"); }
  bool erase(std::string_view) override { throw std::runtime_error("channel closed"); }
  std::vector<std::string> keys(std::string_view) override {
    throw std::runtime_error("channel closed");
  }
  // A plain false would look like a merge that was refused. The throw forces the code under test
  // to handle an exception as well.
  bool merge(std::string_view, const runtime::Json&, const runtime::MergeOptions&) override {
    throw std::runtime_error("channel closed");
  }
  bool list_add(std::string_view, std::string_view) override {
    throw std::runtime_error("channel closed");
  }
  bool list_remove(std::string_view, std::string_view) override {
    throw std::runtime_error("channel closed");
  }
};

// Sessions are published through the interface layer and read back with get_shared_novel_state, so
// both sides must meet at the one installed dictionary.
class AutopilotPublicationTest : public ::testing::Test {
 protected:
  // The installed dictionary is global to the process. With a fresh one per test, a record for n-7
  // left by one test cannot spoil another's check that n-7 is still empty.
  void SetUp() override {
    runtime::install_shared_state(std::make_shared<runtime::LocalSharedDict>());
  }
  // This also drops the UnreachableDict that one test installs over the dictionary from SetUp.
  void TearDown() override { runtime::install_shared_state(nullptr); }

  // The default operation counts as an autopilot one; a test passes another name to get a session
  // that must not be published.
  static domain::InvocationSession session(InvocationSessionStatus status,
                                           const std::string& operation = "autopilot.act.plan") {
    domain::InvocationSession value;
    value.id = "s-1";
    value.operation = operation;
    value.node_key = "planning-act";
    value.policy = domain::InvocationPolicy::kAutopilotPause;
    value.status = status;
    // The blanks around the id are deliberate: the tests read the record under "n-7", so
    // publication has to trim the id before using it as key and as value.
    value.metadata = {{"novel_id", " n-7 "}};
    return value;
  }
};

// Four waiting statuses ask for a review. Failed and cancelled sessions also stay active, but with
// the retry reason; a generating one is active with nothing to review, and a completed one clears
// both flags.
TEST_F(AutopilotPublicationTest, MembersFollowTheSessionStatus) {
  struct Case {
    InvocationSessionStatus status;
    bool active;
    bool review;
    const char* reason;
  };
  const Case cases[] = {
      {InvocationSessionStatus::kAwaitingPreCallReview, true, true, "awaiting_ai_review"},
      {InvocationSessionStatus::kAwaitingAcceptance, true, true, "awaiting_ai_review"},
      {InvocationSessionStatus::kAwaitingCommit, true, true, "awaiting_ai_review"},
      {InvocationSessionStatus::kBlocked, true, true, "awaiting_ai_review"},
      {InvocationSessionStatus::kFailed, true, true, "ai_invocation_retry_required"},
      {InvocationSessionStatus::kCancelled, true, true, "ai_invocation_retry_required"},
      {InvocationSessionStatus::kGenerating, true, false, ""},
      {InvocationSessionStatus::kCompleted, false, false, ""},
  };
  // The cases share one dictionary without a reset, so each publication must overwrite what the
  // last one wrote. For instance, kGenerating has to replace the retry reason left by kCancelled
  // with an empty string.
  for (const auto& test_case : cases) {
    SCOPED_TRACE(std::string(domain::to_text(test_case.status)));
    interfaces::ai_invocations::publish_autopilot_session_state(session(test_case.status));
    const Json record = runtime::get_shared_novel_state("n-7");
    EXPECT_EQ(record["novel_id"], "n-7");
    // The session id stays in the record even for kCompleted, so a reader must go by
    // has_active_invocation and not by the presence of an id.
    EXPECT_EQ(record["active_invocation_session_id"], "s-1");
    EXPECT_EQ(record["active_invocation_operation"], "autopilot.act.plan");
    EXPECT_EQ(record["active_invocation_node_key"], "planning-act");
    EXPECT_EQ(record["active_invocation_status"], domain::to_text(test_case.status));
    EXPECT_EQ(record["active_invocation_policy"], "AUTOPILOT_PAUSE");
    EXPECT_EQ(record["has_active_invocation"], test_case.active);
    EXPECT_EQ(record["requires_ai_review"], test_case.review);
    EXPECT_EQ(record["autopilot_pause_reason"], test_case.reason);
    // The session carries no such member and its value changes from run to run, so only its
    // presence is checked.
    EXPECT_TRUE(record.contains("_updated_at"));
  }
}

TEST_F(AutopilotPublicationTest, OnlyAutopilotSessionsWithANovelArePublished) {
  // A blocked session is published when its operation is an autopilot one, so the operation name
  // alone explains the empty record here.
  interfaces::ai_invocations::publish_autopilot_session_state(
      session(InvocationSessionStatus::kBlocked, "chapter.generate.prose"));
  EXPECT_EQ(runtime::get_shared_novel_state("n-7"), Json::object());

  auto without_novel = session(InvocationSessionStatus::kBlocked);
  // The fixture sets no context either, which leaves no novel id to publish under.
  without_novel.metadata = Json::object();
  interfaces::ai_invocations::publish_autopilot_session_state(without_novel);
  EXPECT_EQ(runtime::get_shared_novel_state("n-7"), Json::object());

  // The context names the novel when the metadata does not.
  without_novel.context = {{"novel_id", "n-8"}};
  interfaces::ai_invocations::publish_autopilot_session_state(without_novel);
  // Using n-8 instead of the fixture's n-7 proves that the id came from the context.
  EXPECT_EQ(runtime::get_shared_novel_state("n-8")["active_invocation_status"], "blocked");
}

TEST_F(AutopilotPublicationTest, UnreachableStateIsSkippedQuietly) {
  runtime::install_shared_state(std::make_shared<UnreachableDict>());
  EXPECT_NO_THROW(interfaces::ai_invocations::publish_autopilot_session_state(
      session(InvocationSessionStatus::kFailed)));
  // The lower-level write reports the failure as false, so its caller can tell that nothing was
  // stored without catching anything.
  EXPECT_FALSE(runtime::write_autopilot_shared_state("n-7", Json{{"a", 1}}));
  // The publisher takes its writer as a callable, so an exception from the writer can be tested
  // without a dictionary. publish must turn it into false.
  const runtime::AutopilotSessionPublisher throwing(
      [](const std::string&, const runtime::Json&) -> bool {
        throw std::runtime_error("writer down");
      });
  EXPECT_FALSE(throwing.publish("n-7", Json{{"a", 1}}));
  std::string seen;
  // The lambda holds a reference to seen, so seen has to be declared first and outlive the
  // publisher.
  const runtime::AutopilotSessionPublisher recording(
      [&](const std::string& novel_id, const runtime::Json&) {
        seen = novel_id;
        return true;
      });
  EXPECT_TRUE(recording.publish("n-9", Json{{"a", 1}}));
  EXPECT_EQ(seen, "n-9");
}

}  // namespace
