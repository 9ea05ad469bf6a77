-- A book's statistics, its status and the autopilot's audit count its
-- chapters, their kept word counts and lengths by status. Summing them from
-- the listing index still stepped through every chapter of the book (2,000
-- entries on every statistics read of a long book); the sums per book and
-- status are kept here, moved by the triggers with every write of a
-- chapter's book, status, word count or length, whichever path makes it.
-- `unset` marks the chapters whose status is null (kept under ''), so that
-- they are never taken for the chapters of the status ''. `uncounted` holds
-- the rows that keep no word count (their texts are counted where read).
--
-- Every trigger only adds to the sums, so they come out right in whatever
-- order SQLite fires them beside the triggers that mend a row's figures;
-- a sum row whose figures are all zero says no more than a missing one and
-- is removed, so a deleted book leaves nothing behind. A REPLACE of a chapter
-- row would fire no delete trigger and count the replaced row twice: no path
-- writes chapters so.
--
-- Filled again from the chapters, whatever an earlier build of this table
-- (under another name, with its own triggers) had left.
-- One transaction: a half-applied file would leave the table without its
-- triggers and be taken for done at the next start. The first statement
-- fails on a book without the kept figures, so the file is tried again at
-- the next start.
BEGIN;
UPDATE chapters SET content_words = content_words, content_length = content_length WHERE 0;
DROP TRIGGER IF EXISTS chapter_word_totals_on_insert;
DROP TRIGGER IF EXISTS chapter_word_totals_on_delete;
DROP TRIGGER IF EXISTS chapter_word_totals_on_update;
DROP TABLE IF EXISTS chapter_word_totals;
DROP TRIGGER IF EXISTS chapter_totals_on_insert;
DROP TRIGGER IF EXISTS chapter_totals_on_delete;
DROP TRIGGER IF EXISTS chapter_totals_on_update;
DROP TABLE IF EXISTS chapter_totals;
CREATE TABLE chapter_totals (
    novel_id TEXT NOT NULL,
    status TEXT NOT NULL,
    unset INTEGER NOT NULL,
    chapters INTEGER NOT NULL,
    written INTEGER NOT NULL,     -- word count above zero
    words INTEGER NOT NULL,
    uncounted INTEGER NOT NULL,   -- no word count kept
    characters INTEGER NOT NULL,
    with_text INTEGER NOT NULL,   -- length above zero
    PRIMARY KEY (novel_id, status, unset)
) WITHOUT ROWID;
INSERT INTO chapter_totals (novel_id, status, unset, chapters, written, words, uncounted, characters, with_text)
SELECT novel_id, COALESCE(status, ''), status IS NULL, COUNT(*), COALESCE(SUM(content_words > 0), 0),
       COALESCE(SUM(content_words), 0), SUM(content_words IS NULL), COALESCE(SUM(content_length), 0),
       COALESCE(SUM(content_length > 0), 0)
FROM chapters GROUP BY novel_id, COALESCE(status, ''), status IS NULL;
CREATE TRIGGER chapter_totals_on_insert AFTER INSERT ON chapters
BEGIN
    INSERT INTO chapter_totals (novel_id, status, unset, chapters, written, words, uncounted, characters, with_text)
    VALUES (NEW.novel_id, COALESCE(NEW.status, ''), NEW.status IS NULL, 1, COALESCE(NEW.content_words > 0, 0),
            COALESCE(NEW.content_words, 0), NEW.content_words IS NULL, COALESCE(NEW.content_length, 0),
            COALESCE(NEW.content_length > 0, 0))
    ON CONFLICT (novel_id, status, unset) DO UPDATE SET chapters = chapters + excluded.chapters,
        written = written + excluded.written, words = words + excluded.words,
        uncounted = uncounted + excluded.uncounted, characters = characters + excluded.characters,
        with_text = with_text + excluded.with_text;
    DELETE FROM chapter_totals WHERE novel_id = NEW.novel_id AND status = COALESCE(NEW.status, '')
        AND unset = (NEW.status IS NULL) AND chapters = 0 AND written = 0 AND words = 0 AND uncounted = 0
        AND characters = 0 AND with_text = 0;
END;
CREATE TRIGGER chapter_totals_on_delete AFTER DELETE ON chapters
BEGIN
    INSERT INTO chapter_totals (novel_id, status, unset, chapters, written, words, uncounted, characters, with_text)
    VALUES (OLD.novel_id, COALESCE(OLD.status, ''), OLD.status IS NULL, -1, -COALESCE(OLD.content_words > 0, 0),
            -COALESCE(OLD.content_words, 0), -(OLD.content_words IS NULL), -COALESCE(OLD.content_length, 0),
            -COALESCE(OLD.content_length > 0, 0))
    ON CONFLICT (novel_id, status, unset) DO UPDATE SET chapters = chapters + excluded.chapters,
        written = written + excluded.written, words = words + excluded.words,
        uncounted = uncounted + excluded.uncounted, characters = characters + excluded.characters,
        with_text = with_text + excluded.with_text;
    DELETE FROM chapter_totals WHERE novel_id = OLD.novel_id AND status = COALESCE(OLD.status, '')
        AND unset = (OLD.status IS NULL) AND chapters = 0 AND written = 0 AND words = 0 AND uncounted = 0
        AND characters = 0 AND with_text = 0;
END;
CREATE TRIGGER chapter_totals_on_update AFTER UPDATE OF novel_id, status, content_words, content_length ON chapters
WHEN OLD.novel_id IS NOT NEW.novel_id OR OLD.status IS NOT NEW.status
  OR OLD.content_words IS NOT NEW.content_words OR OLD.content_length IS NOT NEW.content_length
BEGIN
    INSERT INTO chapter_totals (novel_id, status, unset, chapters, written, words, uncounted, characters, with_text)
    VALUES (OLD.novel_id, COALESCE(OLD.status, ''), OLD.status IS NULL, -1, -COALESCE(OLD.content_words > 0, 0),
            -COALESCE(OLD.content_words, 0), -(OLD.content_words IS NULL), -COALESCE(OLD.content_length, 0),
            -COALESCE(OLD.content_length > 0, 0))
    ON CONFLICT (novel_id, status, unset) DO UPDATE SET chapters = chapters + excluded.chapters,
        written = written + excluded.written, words = words + excluded.words,
        uncounted = uncounted + excluded.uncounted, characters = characters + excluded.characters,
        with_text = with_text + excluded.with_text;
    INSERT INTO chapter_totals (novel_id, status, unset, chapters, written, words, uncounted, characters, with_text)
    VALUES (NEW.novel_id, COALESCE(NEW.status, ''), NEW.status IS NULL, 1, COALESCE(NEW.content_words > 0, 0),
            COALESCE(NEW.content_words, 0), NEW.content_words IS NULL, COALESCE(NEW.content_length, 0),
            COALESCE(NEW.content_length > 0, 0))
    ON CONFLICT (novel_id, status, unset) DO UPDATE SET chapters = chapters + excluded.chapters,
        written = written + excluded.written, words = words + excluded.words,
        uncounted = uncounted + excluded.uncounted, characters = characters + excluded.characters,
        with_text = with_text + excluded.with_text;
    DELETE FROM chapter_totals WHERE novel_id IN (OLD.novel_id, NEW.novel_id) AND chapters = 0 AND written = 0
        AND words = 0 AND uncounted = 0 AND characters = 0 AND with_text = 0;
END;
COMMIT;
