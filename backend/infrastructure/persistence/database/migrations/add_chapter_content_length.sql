-- The structure tree shows every chapter's length in characters. Counting it
-- on each read scans the whole book's text, so the row keeps it: filled once
-- here, then kept by the triggers on every write of `content`, whichever path
-- writes it (the repository's save, the queued writer, draft recovery).
-- One transaction: a half-applied file would leave the column without its
-- triggers and be taken for done at the next start.
BEGIN;
ALTER TABLE chapters ADD COLUMN content_length INTEGER NOT NULL DEFAULT 0;
UPDATE chapters SET content_length = COALESCE(length(content), 0);
CREATE TRIGGER IF NOT EXISTS chapters_content_length_on_insert AFTER INSERT ON chapters
BEGIN
    UPDATE chapters SET content_length = COALESCE(length(NEW.content), 0) WHERE id = NEW.id;
END;
CREATE TRIGGER IF NOT EXISTS chapters_content_length_on_update AFTER UPDATE OF content ON chapters
BEGIN
    UPDATE chapters SET content_length = COALESCE(length(NEW.content), 0) WHERE id = NEW.id;
END;
COMMIT;
