-- The chapter store writes a text's word count with the text, and the
-- trigger empties a count that a change of the text left as it was (a write
-- by any other path). A save whose new text has the old one's count (a word
-- changed for another) looked the same, so the book list counted that text
-- again on every read until the next start: under a load of such saves the
-- list read half the book's texts, held its read of the WAL the while, and
-- the WAL could not be truncated. The store now also moves the row's turn
-- with every write; a count is emptied only when neither it nor the turn
-- moved with the text.
-- One transaction: a half-applied file would leave the column without its
-- trigger and be taken for done at the next start.
BEGIN;
ALTER TABLE chapters ADD COLUMN content_words_turn INTEGER NOT NULL DEFAULT 0;
DROP TRIGGER IF EXISTS chapters_content_words_on_update;
CREATE TRIGGER chapters_content_words_on_update AFTER UPDATE OF content ON chapters
WHEN NEW.content IS NOT OLD.content
 AND NEW.content_words IS OLD.content_words
 AND NEW.content_words IS NOT NULL
 AND NEW.content_words_turn IS OLD.content_words_turn
BEGIN
    UPDATE chapters SET content_words = NULL WHERE id = NEW.id;
END;
COMMIT;
