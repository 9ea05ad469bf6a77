-- The sessions of a book, newest last by row (the window of sessions that
-- keep their full snapshots, and whether a later call of the same operation
-- followed a failed one), and the sessions that still hold full snapshots.
CREATE INDEX IF NOT EXISTS idx_ai_invocation_sessions_book ON ai_invocation_sessions(novel_id, operation);
CREATE INDEX IF NOT EXISTS idx_ai_invocation_sessions_full ON ai_invocation_sessions(novel_id) WHERE snapshot_kept = 1;
