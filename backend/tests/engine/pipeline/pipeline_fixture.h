#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "application/novels/chapter_draft_store.h"
#include "application/novels/write_barrier.h"
#include "application/planning/chapter_planning_policy.h"
#include "common/text/code_points.h"
#include "engine/pipeline/base_story_pipeline.h"
#include "engine/pipeline/prose_composer.h"
#include "infrastructure/llm/providers/mock_provider.h"
#include "infrastructure/persistence/persistence_fixture.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_repository.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_row_index.h"
#include "infrastructure/persistence/repositories/sqlite_foreshadowing_repository.h"
#include "infrastructure/persistence/repositories/sqlite_novel_repository.h"
#include "infrastructure/persistence/repositories/sqlite_story_node_repository.h"

namespace vellumor::engine::pipeline::testing {

using Json = nlohmann::ordered_json;

// The seven titled sections, each "（待补充）": a rendered execution plan.
inline std::string seven_section_plan() {
  return application::render_chapter_execution_plan(Json::object());
}

// A composer that answers a scripted text, streaming it to the request's sink
// in `chunks` pieces first, and remembers every request.
class FakeComposer final : public ProseComposer {
 public:
  explicit FakeComposer(std::string content = "", int chunks = 1)
      : content_(std::move(content)), chunks_(chunks) {}
  ProseCompositionResult compose(const ProseCompositionRequest& request) override {
    requests.push_back(request);
    if (throws) throw std::runtime_error(*throws);
    if (awaiting_review) return {"", true, "session-1"};
    const std::size_t length = text::code_point_length(content_);
    const std::size_t piece = std::max<std::size_t>(1, length / static_cast<std::size_t>(chunks_));
    for (std::size_t end = piece; request.stream_sink && end < length + piece; end += piece) {
      request.stream_sink(text::head(content_, std::min(end, length)));
    }
    return {content_, false, "session-1"};
  }
  std::vector<ProseCompositionRequest> requests;
  std::optional<std::string> throws;
  bool awaiting_review = false;

 private:
  std::string content_;
  int chunks_;
};

// One progress push as the sink saw it.
struct Push {
  std::string substep;
  std::string label;
  Json payload;
};

// A real database file with the persistence queue and its writer running, a
// novel "n1", and the stores the pipeline reads and writes.
class PipelineTest : public QueuedWriteTest {
 protected:
  void SetUp() override {
    QueuedWriteTest::SetUp();
    add_novel("n1");
    nodes_ = std::make_shared<persistence::SqliteStoryNodeRepository>(*db_);
    chapters_ = std::make_shared<persistence::SqliteChapterRepository>(*db_);
    rows_ = std::make_shared<persistence::SqliteChapterRowIndex>(*db_);
    novels_ = std::make_shared<persistence::SqliteNovelRepository>(*db_);
    foreshadowing_ = std::make_shared<persistence::SqliteForeshadowingRepository>(*db_);
    barrier_ = std::make_unique<application::PersistenceWriteBarrier>(*db_);
    drafts_ = std::make_shared<application::ChapterDraftStore>(*db_, barrier_.get());
  }
  void TearDown() override {
    idle();
    QueuedWriteTest::TearDown();
  }

  // A chapter node numbered `number` with the given outline.
  void add_node(int number, const std::string& outline = seven_section_plan()) {
    domain::StoryNode node("chapter-n1-chapter-" + std::to_string(number), "n1",
                           domain::NodeType::kChapter, number, "第" + std::to_string(number) + "章",
                           100 + number);
    if (!outline.empty()) node.outline = outline;
    nodes_->save(node);
  }
  // The chapter's row, written directly.
  // `autopilot_draft`: the text is the autopilot's unfinished chapter; else it is the author's.
  void add_row(int number, const std::string& content, const std::string& status,
               bool autopilot_draft = false) {
    auto& connection = db_->get_connection();
    connection.execute(
        "INSERT INTO chapters (id, novel_id, number, title, content, status, autopilot_draft) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        nlohmann::json::array({"chapter-n1-chapter-" + std::to_string(number), "n1", number, "章",
                               content, status, autopilot_draft ? 1 : 0}));
    connection.commit();
  }
  std::optional<nlohmann::json> row(int number) {
    idle();
    return db_->fetch_one("SELECT * FROM chapters WHERE novel_id = 'n1' AND number = ?",
                          nlohmann::json::array({number}));
  }

  // A context with every store, the keyless mock as model and `composer`.
  PipelineContext context(std::shared_ptr<ProseComposer> composer = nullptr) {
    PipelineContext ctx;
    ctx.novel_id = "n1";
    // The fakes write a line or two: a target they meet, so that only the
    // tests of the length floor meet it.
    ctx.target_word_count = 3;
    ctx.story_node_repo = nodes_;
    ctx.chapter_repository = chapters_;
    ctx.chapter_row_index = rows_;
    ctx.novel_repository = novels_;
    ctx.foreshadowing_repository = foreshadowing_;
    ctx.llm_service = std::make_shared<llm::MockProvider>();
    ctx.chapter_draft_store = drafts_;
    ctx.prose_composer = std::move(composer);
    ctx.writing_progress_sink = [this](const std::string& substep, const std::string& label,
                                       const Json& payload) {
      pushes.push_back({substep, label, payload});
    };
    return ctx;
  }
  std::string substeps() const {
    std::string out;
    for (const auto& push : pushes) out += (out.empty() ? "" : ",") + push.substep;
    return out;
  }

  std::shared_ptr<persistence::SqliteStoryNodeRepository> nodes_;
  std::shared_ptr<persistence::SqliteChapterRepository> chapters_;
  std::shared_ptr<persistence::SqliteChapterRowIndex> rows_;
  std::shared_ptr<persistence::SqliteNovelRepository> novels_;
  std::shared_ptr<persistence::SqliteForeshadowingRepository> foreshadowing_;
  std::unique_ptr<application::PersistenceWriteBarrier> barrier_;
  std::shared_ptr<application::ChapterDraftStore> drafts_;
  std::vector<Push> pushes;
};

}  // namespace vellumor::engine::pipeline::testing
