-- A time line was one JSON document per book, its events in `events`; they
-- are now rows of `timeline_events`, in the document's order. The document
-- keeps its id and book, and loses its events in the same transaction, so a
-- file interrupted half way moves nothing and is tried again at the next
-- start. A field an event lacked stays empty, and reading the time line
-- fails on it as it failed on the document. A document that is not valid
-- JSON is left as it was, and its reading fails as before.
BEGIN;
INSERT INTO timeline_events (novel_id, id, chapter_number, event, timestamp, timestamp_type)
SELECT r.novel_id, json_extract(e.value, '$.id'), json_extract(e.value, '$.chapter_number'),
       json_extract(e.value, '$.event'), json_extract(e.value, '$.timestamp'),
       json_extract(e.value, '$.timestamp_type')
FROM timeline_registries r, json_each(r.data, '$.events') e
WHERE json_valid(r.data) AND json_type(r.data, '$.events') = 'array'
ORDER BY r.novel_id, e.key;
UPDATE timeline_registries SET data = json_remove(data, '$.events')
WHERE json_valid(data) AND json_type(data, '$.events') IS NOT NULL;
COMMIT;
