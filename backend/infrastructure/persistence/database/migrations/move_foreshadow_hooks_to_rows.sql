-- A book's foreshadow registry kept its hooks inside its document, under
-- `foreshadowings`; they are now rows of `foreshadow_hooks`, in the
-- document's order, each entry as it was stored (one no reader could read
-- stays as damaged as it was, for its book's next save to keep). The
-- document keeps everything else and an empty list, in the same
-- transaction, so a file interrupted half way moves nothing and is tried
-- again at the next start. Hooks a book already has as rows stay first, as
-- its reading orders them. A document that is not valid JSON is left as it
-- was, and its reading fails as before.
BEGIN;
INSERT INTO foreshadow_hooks (novel_id, position, entry)
SELECT r.novel_id,
       e.key + (SELECT COALESCE(MAX(h.position) + 1, 0) FROM foreshadow_hooks h WHERE h.novel_id = r.novel_id),
       CASE e.type WHEN 'object' THEN e.value WHEN 'array' THEN e.value WHEN 'true' THEN 'true'
                   WHEN 'false' THEN 'false' WHEN 'null' THEN 'null' ELSE json_quote(e.value) END
FROM novel_foreshadow_registry r, json_each(r.payload, '$.foreshadowings') e
WHERE json_valid(r.payload) AND json_type(r.payload, '$.foreshadowings') = 'array'
  AND r.novel_id IN (SELECT id FROM novels);
UPDATE novel_foreshadow_registry SET payload = json_set(payload, '$.foreshadowings', json('[]'))
WHERE json_valid(payload) AND json_type(payload, '$.foreshadowings') = 'array'
  AND json_array_length(payload, '$.foreshadowings') > 0 AND novel_id IN (SELECT id FROM novels);
COMMIT;
