#pragma once

#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

// The calls that the novel and chapter use cases make into subsystems built
// elsewhere (Variable Hub, story bible, chapter analysis, knowledge, revision
// history). Each is a port its subsystem hands the manuscript module when the
// process is composed; a port left out leaves its step out (see each comment
// for what the caller then does).
namespace vellumor::application {

// One Variable Hub write of a novel's setup value.
struct NovelVariableWrite {
  std::string key;              // "novel.title", ...
  std::string value_json;       // the value as JSON text ("\"书名\"", "100")
  std::string context_key;      // "novel_id:{novel_id}"
  std::string source_trace_id;  // "novel_service_sync"
  std::string source_node_key;  // "novel_service"
  std::string lineage_json;     // {"source": "novel_service"}
  std::string value_type;       // "string" or "integer"
  std::string display_name;     // "书名", ...
  std::string scope;            // "global"
  std::string stage;            // "setup"
};

// The Variable Hub. Without it the setup values are not mirrored.
class VariableHubWriter {
 public:
  virtual ~VariableHubWriter() = default;
  // Makes the value the key's new current version; throws on failure.
  virtual void set_value(const NovelVariableWrite& write) = 0;
};

// Whether a novel has a story bible. Without it `has_bible` is read from the
// presence of the novel's bible row.
class BibleLookup {
 public:
  virtual ~BibleLookup() = default;
  virtual bool has_bible(const std::string& novel_id) = 0;
  // Which of the novels have one: the book list asks once for all its books.
  // The default asks per novel; a store should answer it in one query.
  virtual std::set<std::string> novels_with_bible(const std::vector<std::string>& novel_ids) {
    std::set<std::string> found;
    for (const auto& novel_id : novel_ids) {
      if (has_bible(novel_id)) found.insert(novel_id);
    }
    return found;
  }
};

// The work after a chapter's prose was saved: the re-index of the chapter's
// entity mentions, then the prop lifecycle sync. The implementation runs them
// after the answer has been sent, in this order, and logs their failures.
// Without it nothing runs after a save.
class ChapterAftermath {
 public:
  virtual ~ChapterAftermath() = default;
  // `micro_beats`: a list of beat maps, or nullopt when the save gave none.
  // Must not block for the work itself. Takes the text: the caller is done with it.
  virtual void schedule_after_chapter_saved(const std::string& novel_id, int chapter_number,
                                            std::string content,
                                            const std::optional<std::string>& micro_beats_json) = 0;
};

// The micro beats of a chapter's summary in the story knowledge.
class MicroBeatStore {
 public:
  virtual ~MicroBeatStore() = default;
  // Replaces the chapter's micro beats (a JSON list of maps) and creates the
  // summary when missing. Throws on failure.
  virtual void patch_chapter_micro_beats(const std::string& novel_id, int chapter_number,
                                         const std::string& micro_beats_json) = 0;
};

// One finding of a model review.
struct ChapterAIReviewIssue {
  std::string severity;  // "critical", "warning" or "suggestion"
  std::string location;
  std::string description;
  std::string suggestion;
};

// A model review of one chapter.
struct ChapterAIReviewResult {
  std::string status{};  // "draft", "reviewed" or "approved"
  std::string memo{};
  int score = 0;  // 0..100
  std::string summary{};
  std::vector<std::string> suggestions{};
  std::vector<ChapterAIReviewIssue> issues{};
};

// The model's reply held no valid JSON or no usable suggestion.
class ChapterAIReviewContractError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ChapterAIReviewer {
 public:
  virtual ~ChapterAIReviewer() = default;
  // Throws ChapterAIReviewContractError for an unusable reply; anything
  // else for other failures.
  virtual ChapterAIReviewResult review(int chapter_number, const std::string& chapter_title,
                                       const std::string& chapter_content,
                                       const std::string& chapter_outline,
                                       const std::string& generation_hint) = 0;
};

// Shifts the chapter numbers held in side data (foreshadowing registry,
// vector metadata, snapshot JSON) after a chapter delete.
class ChapterRenumberCoordinator {
 public:
  virtual ~ChapterRenumberCoordinator() = default;
  // Logs and skips a failing step of its own.
  virtual void on_chapter_deleted(const std::string& novel_id, int deleted_chapter_number) = 0;
};

// Told once a change to a novel's chapters (stored, edited, deleted) is
// committed, so the live autopilot state refreshes its chapter list: the one
// chapter now stored under `chapter_number` when the change touched only it,
// nullopt when it may have moved others (a delete renumbers every later
// chapter). Without it nothing is told. Must not throw.
class ChapterChangeListener {
 public:
  virtual ~ChapterChangeListener() = default;
  virtual void chapters_changed(const std::string& novel_id, std::optional<int> chapter_number) = 0;
};

// The ports of other subsystems that the novel and chapter use cases call,
// each null when its subsystem is not part of the process. The composition
// root owns them and outlives every service that holds this record.
struct ManuscriptHooks {
  VariableHubWriter* variable_hub = nullptr;
  BibleLookup* bible_lookup = nullptr;
  ChapterAftermath* chapter_aftermath = nullptr;
  MicroBeatStore* micro_beat_store = nullptr;
  ChapterAIReviewer* ai_reviewer = nullptr;
  ChapterChangeListener* chapter_listener = nullptr;
};

}  // namespace vellumor::application
