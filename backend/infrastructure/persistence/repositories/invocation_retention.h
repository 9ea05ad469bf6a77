#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "domain/invocation/invocation_records.h"

// How long the AI sessions keep their full snapshots. Each model call of a
// book leaves a session (four per autopilot chapter) whose variable plan and
// prompt held the chapter, the bible and the stage's instructions several
// times over: kept for ever they outgrew the book many times. A session
// keeps its full prompt snapshot, variable plan, answers and commit results
// while the author may still review or retry it:
//   - while it awaits the author or runs (every status but "completed",
//     "failed" and "cancelled");
//   - while it failed or was cancelled and no later session of its book made
//     the same call (it can still be retried);
//   - while it is one of its book's AI_SESSION_FULL_SNAPSHOTS newest
//     sessions (default 8), or serves one of the book's two newest chapters
//     written or a chapter ahead of them, within AI_SESSION_SNAPSHOT_BYTES of stored
//     texts for all books (unset, as many as the chapters' text, at least
//     256 KiB and at most 8 MiB; past it the oldest finished ones of those
//     give theirs up first).
// Every other session keeps its row with its figures and hashes (the prompt
// and plan hashes, the texts' lengths and digests); its long texts are
// dropped, and the file's free pages go back to the disk. Past its book's
// AI_SESSION_DETAILED_RECORDS newest trimmed sessions it keeps that row
// alone: its attempts', decisions' and commits' figures are folded into it;
// past its book's AI_SESSION_FOLDED_RECORDS newest folded sessions even that
// row goes, into its book's totals (invocation_session_totals.h).
namespace vellumor::persistence {

class DatabaseConnection;

// AI_SESSION_DETAILED_RECORDS: a number of zero or more, else 16: how many
// of a book's trimmed sessions keep their attempts', decisions' and
// commits' rows; older ones keep one row with their figures.
long long detailed_sessions();
// AI_SESSION_FULL_SNAPSHOTS: a number of zero or more, else 8.
long long full_snapshot_sessions();
// AI_SESSION_SNAPSHOT_BYTES: a number of zero or more, else the budget
// that scales with the chapters' text.
long long session_snapshot_bytes(DatabaseConnection& db);

// The book a session serves: its metadata's `novel_id`, else its context's
// (trimmed); "" for none.
std::string invocation_session_novel_id(const domain::InvocationSession& session);

// Whether a stored prompt snapshot is the trimmed form (figures and hashes).
bool is_trimmed_snapshot(const nlohmann::json& stored);
// The snapshot an attempt of a trimmed session reads back as: its hashes and
// node, and a prompt that says the text was not kept.
domain::PromptSnapshot trimmed_attempt_snapshot(const nlohmann::json& stored);

// Said in place of a text that was not kept, and in the diagnostics of a
// trimmed session's snapshot and plan.
inline constexpr char kSnapshotNotKept[] =
    "这次 AI 调用较早且已结束，完整的提示词与变量快照没有保留，只保留了统计与哈希。";

// Trims the book's sessions past the ones kept (see above), then keeps the
// stored texts within their budget, and names the book of a batch of
// sessions stored before books were noted. Reads outside this process's
// write turn and takes it for each batch of writes only. Never throws:
// a failure is logged and the sessions are left for the next save to trim.
// Does nothing on a thread that holds the write turn or an open write.
void trim_invocation_sessions(DatabaseConnection& db, const std::string& novel_id);

}  // namespace vellumor::persistence
