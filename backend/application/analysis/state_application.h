#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "application/ports/analysis_services.h"
#include "infrastructure/persistence/repositories/state_application_claims.h"

namespace vellumor::application {

// Applies the extracted state of a stored chapter text to the story's
// records (bible, foreshadowing, timeline, storylines, knowledge) once per
// text and book: the text's digest is claimed in
// `chapter_state_applications` before the model is asked, so a text digested
// again (the audit after the writer, a second save of the same text, a
// renumbered chapter) costs no call and adds nothing. A failed extraction
// gives the claim back, so the next digest of that text tries again; a
// failed application keeps it (what was saved stays, and a retry would add
// it twice).
//
// Thread safety: any thread; two applications of one text race for the
// claim and one of them runs.
class ChapterStateApplication {
 public:
  ChapterStateApplication(ports::StateExtractor& extractor, ports::StateUpdater& updater,
                          persistence::DatabaseConnection& db)
      : extractor_(extractor), updater_(updater), claims_(db) {}

  // {"applied": true, "new_characters": n, "foreshadowing_planted": n,
  // "foreshadowing_resolved": n, "timeline_events": n}, or {"applied": false,
  // "reason": "already_applied"} for a text applied before (also for a blank
  // text, with reason "empty"). Throws what the extraction and the update
  // throw.
  nlohmann::ordered_json apply_once(const std::string& novel_id, int chapter_number,
                                    const std::string& content);

  // Whether the text was applied (claimed) for the book.
  bool was_applied(const std::string& novel_id, const std::string& content);

 private:
  void release(const std::string& novel_id, const std::string& digest);

  ports::StateExtractor& extractor_;
  ports::StateUpdater& updater_;
  persistence::StateApplicationClaims claims_;
};

}  // namespace vellumor::application
