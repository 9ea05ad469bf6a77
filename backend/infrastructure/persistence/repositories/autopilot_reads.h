#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "infrastructure/persistence/repositories/chapter_totals.h"

namespace vellumor::persistence {

class DatabaseConnection;

// Chapter counts of one book, from the sums it keeps per status.
struct ChapterStats {
  long long completed_chapters = 0;   // status "completed", holding text
  long long manuscript_chapters = 0;  // "completed" and "draft" chapters that hold text
  long long total_characters = 0;     // content lengths over every status
  // The words over every status, counted as the book's statistics and its
  // top bar count them (text::count_words), so every screen names one total.
  long long total_words = 0;
  long long completed_characters = 0;  // content lengths of the completed chapters
  bool operator==(const ChapterStats&) const = default;
};

// Title and description of an act node.
struct ActNodeText {
  std::string title;
  std::string description;
};

// The short reads of the autopilot's daemon and control routes. Each is one
// statement over indexed columns; none loads a chapter's text into memory.
//
// Thread safety: any thread (the handle gives each thread its connection).
class AutopilotReads {
 public:
  // `db` must outlive the reads.
  explicit AutopilotReads(DatabaseConnection& db) : db_(db) {}

  // The stored `autopilot_status` text; nullopt when the row is missing.
  // Throws the database's errors.
  std::optional<std::string> autopilot_status(std::string_view novel_id);
  // When a start-up found the book's run still marked running; nullopt when
  // its run was not interrupted (or the author started or stopped it since).
  std::optional<std::string> interrupted_at(std::string_view novel_id);
  ChapterStats chapter_stats(std::string_view novel_id);
  // The book's words: the count each chapter row keeps with its text, and
  // the text counted where a row keeps none.
  long long kept_word_total(std::string_view novel_id);
  // The characters of the completed chapters, from the lengths kept per
  // book and status (read_chapter_totals).
  long long completed_characters(std::string_view novel_id);
  // Highest completed chapter number; nullopt when none (or 0).
  std::optional<long long> latest_completed_chapter_number(std::string_view novel_id);
  long long count_completed_chapters(std::string_view novel_id);
  // The chapter being written: the highest non-empty draft, else the highest
  // completed plus one, else nullopt.
  std::optional<long long> current_chapter_number(std::string_view novel_id);
  // The act node whose number is `act_number` (1-based), lowest order first.
  std::optional<ActNodeText> act_node(std::string_view novel_id, long long act_number);
  // True when the act numbered `act_number` (1-based) has a chapter child.
  bool act_has_chapter_nodes(std::string_view novel_id, long long act_number);
  // The id of the chapter row with this number; nullopt when none.
  std::optional<std::string> chapter_id(std::string_view novel_id, long long chapter_number);
  // True when the book has a volume node.
  bool has_volume_node(std::string_view novel_id);
  // The number of the act (1-based) that is the parent of the chapter node
  // numbered `chapter_number`; nullopt when there is none or it is no act.
  std::optional<long long> act_number_of_chapter(std::string_view novel_id,
                                                 long long chapter_number);
  // The stored `current_stage` text; nullopt when the row is missing or holds none.
  std::optional<std::string> current_stage(std::string_view novel_id);
  // The lowest number of a draft chapter; nullopt when there is none.
  std::optional<long long> lowest_draft_chapter_number(std::string_view novel_id);
  // The highest number of a draft chapter that holds text; nullopt when none.
  std::optional<long long> highest_written_draft_chapter_number(std::string_view novel_id);
  // The accepted answer of the latest completed session of `operation` for
  // this chapter whose metadata names `source_outline_hash`; nullopt when
  // there is none.
  std::optional<std::string> accepted_chapter_answer(std::string_view operation,
                                                     std::string_view novel_id,
                                                     long long chapter_number,
                                                     std::string_view source_outline_hash);

 private:
  ChapterStatusTotals completed_totals(std::string_view novel_id);

  DatabaseConnection& db_;
};

}  // namespace vellumor::persistence
