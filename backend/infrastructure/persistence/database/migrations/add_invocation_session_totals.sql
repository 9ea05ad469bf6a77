-- A book's old finished AI sessions past the folded ones kept row by row,
-- summed per chapter (0: outside a chapter), operation and outcome: their
-- count, attempts, tokens and seconds, when the first and last ran, and
-- their ids (space-separated), so that asking for one says where it went.
-- Without a rowid: the key is the row's place, with no index beside it.
CREATE TABLE IF NOT EXISTS ai_invocation_session_totals (
    novel_id TEXT NOT NULL,
    chapter_number INTEGER NOT NULL,
    operation TEXT NOT NULL,
    status TEXT NOT NULL,
    sessions INTEGER NOT NULL DEFAULT 0,
    attempts INTEGER NOT NULL DEFAULT 0,
    total_tokens INTEGER NOT NULL DEFAULT 0,
    seconds REAL NOT NULL DEFAULT 0,
    first_at TIMESTAMP,
    last_at TIMESTAMP,
    session_ids TEXT NOT NULL DEFAULT '',
    PRIMARY KEY (novel_id, chapter_number, operation, status)
) WITHOUT ROWID;
-- A book's folded sessions (one row each, no attempts' rows), newest last
-- by row: those past the newest kept go into the totals.
CREATE INDEX IF NOT EXISTS idx_ai_invocation_sessions_folded ON ai_invocation_sessions(novel_id)
    WHERE snapshot_kept = 0 AND attempts_json = '[]';
