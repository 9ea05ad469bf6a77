-- Indexes whose columns lead another index of the same table: every query
-- they served is served as well by the longer one (the primary keys on
-- (novel_id, id) cover a book's ids), and each cost its pages, one at least
-- for an empty table. Runs after the migrations that made them.
DROP INDEX IF EXISTS idx_anti_ai_audits_chapter;
DROP INDEX IF EXISTS idx_prompt_nodes_key;
DROP INDEX IF EXISTS idx_prompt_versions_node;
DROP INDEX IF EXISTS idx_canonical_storylines_novel;
DROP INDEX IF EXISTS idx_bible_world_settings_novel;
DROP INDEX IF EXISTS idx_bible_locations_novel;
DROP INDEX IF EXISTS idx_bible_style_notes_novel;
DROP INDEX IF EXISTS idx_triples_novel_id;
DROP INDEX IF EXISTS idx_triple_provenance_novel;
