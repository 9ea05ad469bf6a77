-- A book's trimmed sessions that still keep their attempts', decisions' and
-- commits' rows: the few newest, whose oldest fold into their own row.
CREATE INDEX IF NOT EXISTS idx_ai_invocation_sessions_detailed ON ai_invocation_sessions(novel_id)
    WHERE snapshot_kept = 0 AND attempts_json <> '[]';
