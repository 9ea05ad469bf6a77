-- Deleting a chapter moves every later chapter's number down by one. With
-- the text in the row each move rebuilt the whole record, text and all, and
-- changed a page or more per chapter (a row of a 6 KB text fills half a
-- page before its overflow): some 500 pages for the middle chapter of
-- 2,000. The numbered row now holds everything but the text, which lives in
-- a table of its own keyed by the chapter's id and is never touched by a
-- renumbering. `chapters` is a view of the two joined, so that every reader
-- sees the columns it saw; a read that names no text never reaches
-- `chapter_texts` (SQLite drops the join).
--
-- Writes through the view are carried by its triggers with what the old
-- table's defaults and triggers did: a new text takes its length, a text changed under an unchanged count
-- (and turn) loses its count, an unscored chapter keeps null tension
-- dimensions, and deleting a chapter's row (directly, through the view or by
-- its book's cascade) removes its text. SQLite counts no change, answers no
-- RETURNING and keeps no rowid for a view: writers that need them, or an
-- upsert, write `chapter_rows` and `chapter_texts` themselves. Nor can an
-- insert through a view tell a column left out from one given as null:
-- where null means something (a text, a status or a composite tension not
-- there) it is kept, so a writer gives those three; a title, outline, hint,
-- word count, draft mark or time left null takes the column's default.
--
-- This file runs after every other one that builds the old table, so that a
-- new file and an old one come out the same. A later change to a chapter's
-- columns goes to `chapter_rows` and to the view.
-- One transaction: a half-applied file would leave the rows without their
-- texts and be taken for done at the next start.
BEGIN;
CREATE TABLE chapter_rows (
    id TEXT PRIMARY KEY,
    novel_id TEXT NOT NULL REFERENCES novels(id) ON DELETE CASCADE,
    number INTEGER NOT NULL,
    title TEXT DEFAULT '',
    outline TEXT DEFAULT '',
    status TEXT DEFAULT 'draft',
    tension_score REAL DEFAULT 50.0,
    -- Null until the chapter is scored: with the composite still at 50.0 it
    -- marks a chapter that was never evaluated.
    plot_tension REAL,
    emotional_tension REAL,
    pacing_tension REAL,
    generation_hint TEXT DEFAULT '',
    word_count INTEGER DEFAULT 0,
    -- 1 while the text is a chapter the autopilot began and has not finished.
    autopilot_draft INTEGER NOT NULL DEFAULT 0,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT DEFAULT CURRENT_TIMESTAMP,
    content_length INTEGER NOT NULL DEFAULT 0,
    content_words INTEGER,
    content_words_turn INTEGER NOT NULL DEFAULT 0,
    UNIQUE (novel_id, number)
);
CREATE TABLE chapter_texts (
    chapter_id TEXT PRIMARY KEY,
    content TEXT DEFAULT ''
);
INSERT INTO chapter_rows (rowid, id, novel_id, number, title, outline, status, tension_score, plot_tension,
                          emotional_tension, pacing_tension, generation_hint, word_count, autopilot_draft, created_at,
                          updated_at, content_length, content_words, content_words_turn)
SELECT rowid, id, novel_id, number, title, outline, status, tension_score, plot_tension, emotional_tension,
       pacing_tension, generation_hint, word_count, autopilot_draft, created_at, updated_at, content_length,
       content_words, content_words_turn
FROM chapters ORDER BY rowid;
INSERT INTO chapter_texts (chapter_id, content) SELECT id, content FROM chapters ORDER BY rowid;
-- Takes the old table's indexes and triggers with it; the kept sums stay as
-- they are, the rows being the same.
DROP TABLE chapters;

CREATE VIEW chapters AS
SELECT r.id AS id, r.novel_id AS novel_id, r.number AS number, r.title AS title, t.content AS content,
       r.outline AS outline, r.status AS status, r.tension_score AS tension_score, r.plot_tension AS plot_tension,
       r.emotional_tension AS emotional_tension, r.pacing_tension AS pacing_tension,
       r.generation_hint AS generation_hint, r.word_count AS word_count, r.autopilot_draft AS autopilot_draft,
       r.created_at AS created_at, r.updated_at AS updated_at, r.content_length AS content_length,
       r.content_words AS content_words, r.content_words_turn AS content_words_turn
FROM chapter_rows AS r LEFT JOIN chapter_texts AS t ON t.chapter_id = r.id;

-- The book list and the autopilot's list of running books, and the counts by
-- status, answered from the index alone (as before, on the narrow row).
CREATE INDEX idx_chapters_listing ON chapter_rows(novel_id, number, id, title, status, tension_score, content_words);
CREATE INDEX idx_chapters_novel_status_length ON chapter_rows(novel_id, status, number, content_length);

CREATE TRIGGER chapters_insert INSTEAD OF INSERT ON chapters
BEGIN
    INSERT INTO chapter_rows (id, novel_id, number, title, outline, status, tension_score, plot_tension,
                              emotional_tension, pacing_tension, generation_hint, word_count, autopilot_draft,
                              created_at, updated_at, content_length, content_words, content_words_turn)
    VALUES (NEW.id, NEW.novel_id, NEW.number, COALESCE(NEW.title, ''), COALESCE(NEW.outline, ''),
            NEW.status, NEW.tension_score, NEW.plot_tension,
            NEW.emotional_tension, NEW.pacing_tension, COALESCE(NEW.generation_hint, ''),
            COALESCE(NEW.word_count, 0), COALESCE(NEW.autopilot_draft, 0),
            COALESCE(NEW.created_at, CURRENT_TIMESTAMP), COALESCE(NEW.updated_at, CURRENT_TIMESTAMP),
            COALESCE(length(NEW.content), 0), NEW.content_words, COALESCE(NEW.content_words_turn, 0));
    INSERT INTO chapter_texts (chapter_id, content) VALUES (NEW.id, NEW.content);
END;

-- Every column is written as the statement left it; a text that changed
-- while its length, or its count and the count's turn, stayed as they were
-- was written by a path that did not count it: its length is counted here
-- and its count emptied, to be counted where read until the start fills it.
CREATE TRIGGER chapters_update INSTEAD OF UPDATE ON chapters
BEGIN
    UPDATE chapter_texts SET chapter_id = NEW.id, content = NEW.content
    WHERE chapter_id = OLD.id AND (NEW.id IS NOT OLD.id OR NEW.content IS NOT OLD.content);
    -- A row written without its text (by a path that wrote the row alone) gets it here.
    INSERT INTO chapter_texts (chapter_id, content) SELECT NEW.id, NEW.content
    WHERE NEW.content IS NOT NULL AND NOT EXISTS (SELECT 1 FROM chapter_texts WHERE chapter_id = NEW.id);
    UPDATE chapter_rows SET id = NEW.id, novel_id = NEW.novel_id, number = NEW.number, title = NEW.title,
        outline = NEW.outline, status = NEW.status, tension_score = NEW.tension_score,
        plot_tension = NEW.plot_tension, emotional_tension = NEW.emotional_tension,
        pacing_tension = NEW.pacing_tension, generation_hint = NEW.generation_hint, word_count = NEW.word_count,
        autopilot_draft = NEW.autopilot_draft, created_at = NEW.created_at, updated_at = NEW.updated_at,
        content_length = CASE WHEN NEW.content IS NOT OLD.content AND NEW.content_length IS OLD.content_length
                              THEN COALESCE(length(NEW.content), 0) ELSE NEW.content_length END,
        content_words = CASE WHEN NEW.content IS NOT OLD.content AND NEW.content_words IS OLD.content_words
                              AND NEW.content_words_turn IS OLD.content_words_turn
                             THEN NULL ELSE NEW.content_words END,
        content_words_turn = NEW.content_words_turn
    WHERE id = OLD.id;
END;

CREATE TRIGGER chapters_delete INSTEAD OF DELETE ON chapters
BEGIN
    DELETE FROM chapter_rows WHERE id = OLD.id;
END;

-- Whichever way a chapter's row goes (a statement, the view, its book's
-- cascade), its text goes with it. A trigger rather than a foreign key: the
-- chapter delete runs with the foreign keys off.
CREATE TRIGGER chapter_rows_text_on_delete AFTER DELETE ON chapter_rows
BEGIN
    DELETE FROM chapter_texts WHERE chapter_id = OLD.id;
END;

-- A chapter that was never scored keeps null tension dimensions, whichever
-- path inserts it with all four at 50.0 (see null_unscored_chapter_tension).
CREATE TRIGGER chapters_unscored_tension_on_insert AFTER INSERT ON chapter_rows
WHEN NEW.tension_score IS 50.0 AND NEW.plot_tension IS 50.0 AND NEW.emotional_tension IS 50.0
     AND NEW.pacing_tension IS 50.0
BEGIN
    UPDATE chapter_rows SET plot_tension = NULL, emotional_tension = NULL, pacing_tension = NULL WHERE id = NEW.id;
END;

-- The kept sums by book and status (see total_chapters_by_book_and_status),
-- moved by the narrow rows, which hold every figure they sum.
CREATE TRIGGER chapter_totals_on_insert AFTER INSERT ON chapter_rows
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
CREATE TRIGGER chapter_totals_on_delete AFTER DELETE ON chapter_rows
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
CREATE TRIGGER chapter_totals_on_update AFTER UPDATE OF novel_id, status, content_words, content_length ON chapter_rows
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
