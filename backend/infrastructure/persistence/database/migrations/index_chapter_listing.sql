-- The book list and the autopilot's list of running books read every
-- chapter's number, title, status, tension and kept word count. In the row
-- all but the first two sit after the chapter text, so reading them from the
-- table walked every page of every text; this index answers both lists from
-- the index alone.
CREATE INDEX IF NOT EXISTS idx_chapters_listing ON chapters(novel_id, number, id, title, status, tension_score, content_words);
