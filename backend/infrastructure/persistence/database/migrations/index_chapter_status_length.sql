-- The status of a running book counts its chapters and characters by status
-- on every poll. `content_length` sits after the chapter text in the row, so
-- reading it from the table walks every chapter's overflow pages; this index
-- answers those counts, and the latest draft with text, from the index alone.
CREATE INDEX IF NOT EXISTS idx_chapters_novel_status_length ON chapters(novel_id, status, number, content_length);
