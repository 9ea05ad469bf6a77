-- The chapter saves write the text's length with the text. The triggers now
-- only mend the figure for writes that leave it stale, instead of writing
-- every saved row (text and all) a second time.
-- The first statement fails on a book without the column, so the file is
-- tried again at the next start rather than leaving triggers that name a
-- column the table does not have.
BEGIN;
UPDATE chapters SET content_length = content_length WHERE 0;
DROP TRIGGER IF EXISTS chapters_content_length_on_insert;
DROP TRIGGER IF EXISTS chapters_content_length_on_update;
CREATE TRIGGER chapters_content_length_on_insert AFTER INSERT ON chapters
WHEN NEW.content_length IS NOT COALESCE(length(NEW.content), 0)
BEGIN
    UPDATE chapters SET content_length = COALESCE(length(NEW.content), 0) WHERE id = NEW.id;
END;
CREATE TRIGGER chapters_content_length_on_update AFTER UPDATE OF content ON chapters
WHEN NEW.content_length IS NOT COALESCE(length(NEW.content), 0)
BEGIN
    UPDATE chapters SET content_length = COALESCE(length(NEW.content), 0) WHERE id = NEW.id;
END;
COMMIT;
