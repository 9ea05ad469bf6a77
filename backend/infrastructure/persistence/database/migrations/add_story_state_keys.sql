-- One audit row per chapter and one voice fingerprint per novel and point of
-- view (no point of view counted as ''), so upserts can no longer leave
-- duplicates. Duplicates of older databases are merged first: the newest row
-- stays. Safe to run again.
DELETE FROM anti_ai_audits WHERE rowid NOT IN (
    SELECT rowid FROM (
        SELECT rowid, ROW_NUMBER() OVER (
            PARTITION BY novel_id, chapter_number ORDER BY created_at DESC, rowid DESC) AS rank
        FROM anti_ai_audits)
    WHERE rank = 1);
CREATE UNIQUE INDEX IF NOT EXISTS uq_anti_ai_audits_chapter ON anti_ai_audits(novel_id, chapter_number);

DELETE FROM chapter_style_scores WHERE rowid NOT IN (
    SELECT rowid FROM (
        SELECT rowid, ROW_NUMBER() OVER (
            PARTITION BY novel_id, chapter_number ORDER BY computed_at DESC, rowid DESC) AS rank
        FROM chapter_style_scores)
    WHERE rank = 1);
CREATE UNIQUE INDEX IF NOT EXISTS uq_chapter_style_scores_chapter ON chapter_style_scores(novel_id, chapter_number);

DELETE FROM voice_fingerprint WHERE rowid NOT IN (
    SELECT rowid FROM (
        SELECT rowid, ROW_NUMBER() OVER (
            PARTITION BY novel_id, IFNULL(pov_character_id, '') ORDER BY last_updated DESC, rowid DESC) AS rank
        FROM voice_fingerprint)
    WHERE rank = 1);
CREATE UNIQUE INDEX IF NOT EXISTS uq_voice_fingerprint_pov
    ON voice_fingerprint(novel_id, IFNULL(pov_character_id, ''));
