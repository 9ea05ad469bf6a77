#pragma once

#include <optional>
#include <string>

// The sums of a book's old AI sessions. A folded session still kept a row of
// about a kilobyte with its indexes (its context, metadata and figures): four
// a chapter, a hundred-chapter run's 640 of them twice the chapters' text.
// Past a book's AI_SESSION_FOLDED_RECORDS newest folded sessions (default
// 32) a folded session's row goes and its figures are added to its book's
// totals for its chapter, operation and outcome: how many sessions, their
// attempts, tokens and time, when the first and last of them ran, and their
// ids, so that a request for one of them is told where it went. A folded
// session that a current variable value names as its source keeps its row.
namespace vellumor::persistence {

class DatabaseConnection;

// The totals of one chapter, operation and outcome of a book; chapter 0
// holds the calls made outside a chapter.
struct SessionTotals {
  std::string novel_id;
  long long chapter_number = 0;
  std::string operation;
  std::string status;
  long long sessions = 0;
  long long attempts = 0;
  long long total_tokens = 0;
  double seconds = 0;  // from each session's start to its last change
  std::string first_at;
  std::string last_at;
};

// AI_SESSION_FOLDED_RECORDS: a number of zero or more, else 32.
long long folded_session_records();

// Moves the book's folded sessions past its newest kept ones into its
// totals, a batch per write turn, and hands the freed pages back.
void retire_folded_sessions(DatabaseConnection& db, const std::string& novel_id);

// The totals a retired session was added to; none for any other id.
std::optional<SessionTotals> retired_session_totals(DatabaseConnection& db,
                                                    const std::string& session_id);

}  // namespace vellumor::persistence
