-- The update trigger counted every saved text again to see whether its
-- stored length was stale: on the single writer, a byte at a time, for each
-- save of a chapter. A write that brings a new figure with its text (the
-- chapter saves) is now taken at its word, and a text written again unchanged
-- keeps the figure it had; only a text changed under an unchanged figure is
-- counted, and mended when that figure is wrong.
-- The first statement fails on a book without the column, so the file is
-- tried again at the next start rather than leaving a trigger that names a
-- column the table does not have.
BEGIN;
UPDATE chapters SET content_length = content_length WHERE 0;
DROP TRIGGER IF EXISTS chapters_content_length_on_update;
CREATE TRIGGER chapters_content_length_on_update AFTER UPDATE OF content ON chapters
WHEN NEW.content IS NOT OLD.content
 AND NEW.content_length IS OLD.content_length
 AND NEW.content_length IS NOT COALESCE(length(NEW.content), 0)
BEGIN
    UPDATE chapters SET content_length = COALESCE(length(NEW.content), 0) WHERE id = NEW.id;
END;
COMMIT;
