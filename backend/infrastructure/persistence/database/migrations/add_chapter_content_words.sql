-- The book list shows every chapter's word count. Counting it on each read
-- walked the text of every chapter of every book, so the row keeps it. The
-- count follows the product's one rule, which SQL cannot apply: the chapter
-- store writes it with the text, and a text changed under an unchanged count
-- (any other writer) leaves it null, so that the list counts that text
-- itself until the start's backfill fills it again. `word_count` stays what
-- the autopilot reports of its own drafts.
-- One transaction: a half-applied file would leave the column without its
-- trigger and be taken for done at the next start.
BEGIN;
ALTER TABLE chapters ADD COLUMN content_words INTEGER;
CREATE TRIGGER IF NOT EXISTS chapters_content_words_on_update AFTER UPDATE OF content ON chapters
WHEN NEW.content IS NOT OLD.content
 AND NEW.content_words IS OLD.content_words
 AND NEW.content_words IS NOT NULL
BEGIN
    UPDATE chapters SET content_words = NULL WHERE id = NEW.id;
END;
COMMIT;
