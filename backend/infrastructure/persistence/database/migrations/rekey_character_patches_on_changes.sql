-- character_patches was unique on (character, chapter, event), so a second,
-- different patch of the same chapter and event was dropped by the
-- insert-or-ignore of the psyche store. The table is rebuilt unique on the
-- changes too; every row is kept.
BEGIN;
DROP TABLE IF EXISTS character_patches_rekeyed;
CREATE TABLE character_patches_rekeyed (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    character_id TEXT NOT NULL,
    trigger_chapter INTEGER NOT NULL,
    trigger_event TEXT NOT NULL DEFAULT '',
    changes TEXT DEFAULT '{}',
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    UNIQUE (character_id, trigger_chapter, trigger_event, changes)
);
INSERT OR IGNORE INTO character_patches_rekeyed (id, character_id, trigger_chapter, trigger_event, changes, created_at)
    SELECT id, character_id, trigger_chapter, trigger_event, changes, created_at FROM character_patches ORDER BY id;
DROP TABLE character_patches;
ALTER TABLE character_patches_rekeyed RENAME TO character_patches;
COMMIT;
