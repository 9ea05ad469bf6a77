-- A memory atom is one per identity: novel, entity, memory type, source,
-- chapter (an empty chapter is not chapter 0) and text span. Stores queued
-- from two threads could both miss the other's row and leave two atoms of
-- one identity; the newest of each such group is kept, then a unique index
-- makes every later store an upsert of one row.
BEGIN;
DELETE FROM memory_atoms WHERE rowid IN (
    SELECT rowid FROM (
        SELECT rowid, ROW_NUMBER() OVER (
            PARTITION BY novel_id, entity_id, memory_type, source, COALESCE(chapter_number, -1), text_span
            ORDER BY updated_at DESC, rowid DESC) AS position
        FROM memory_atoms)
    WHERE position > 1);
CREATE UNIQUE INDEX IF NOT EXISTS idx_memory_atoms_identity
    ON memory_atoms(novel_id, entity_id, memory_type, source, COALESCE(chapter_number, -1), text_span);
COMMIT;
