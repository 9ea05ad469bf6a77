-- Entry ids were global: a second book saving location "loc-1" or fact
-- "shared" took over the first book's row. Each table is rebuilt keyed by
-- (novel_id, id), and the tables hanging off triples and unified characters
-- reference their parent by both columns. Every row keeps its id, its values
-- and its rowid (the order readers fall back on); side rows whose parent is
-- gone were unreachable and are not carried over.
--
-- Foreign keys are off for the rebuild (dropping a parent would otherwise
-- cascade into its children) and on again at the end.
PRAGMA foreign_keys = OFF;
BEGIN;

-- ------------------------------------------------------------ bible entries
DROP TABLE IF EXISTS bible_world_settings_scoped;
CREATE TABLE bible_world_settings_scoped (
    id TEXT NOT NULL,
    novel_id TEXT NOT NULL REFERENCES novels(id) ON DELETE CASCADE,
    name TEXT NOT NULL DEFAULT '',
    description TEXT DEFAULT '',
    setting_type TEXT DEFAULT '',
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (novel_id, id)
);
INSERT INTO bible_world_settings_scoped (rowid, id, novel_id, name, description, setting_type, created_at, updated_at)
    SELECT rowid, id, novel_id, name, description, setting_type, created_at, updated_at
    FROM bible_world_settings ORDER BY rowid;
DROP TABLE bible_world_settings;
ALTER TABLE bible_world_settings_scoped RENAME TO bible_world_settings;
CREATE INDEX IF NOT EXISTS idx_bible_world_settings_novel ON bible_world_settings(novel_id);

DROP TABLE IF EXISTS bible_locations_scoped;
CREATE TABLE bible_locations_scoped (
    id TEXT NOT NULL,
    novel_id TEXT NOT NULL REFERENCES novels(id) ON DELETE CASCADE,
    name TEXT NOT NULL DEFAULT '',
    description TEXT DEFAULT '',
    location_type TEXT DEFAULT 'other',
    parent_id TEXT,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (novel_id, id)
);
INSERT INTO bible_locations_scoped (rowid, id, novel_id, name, description, location_type, parent_id, created_at,
                                    updated_at)
    SELECT rowid, id, novel_id, name, description, location_type, parent_id, created_at, updated_at
    FROM bible_locations ORDER BY rowid;
DROP TABLE bible_locations;
ALTER TABLE bible_locations_scoped RENAME TO bible_locations;
CREATE INDEX IF NOT EXISTS idx_bible_locations_novel ON bible_locations(novel_id);

DROP TABLE IF EXISTS bible_timeline_notes_scoped;
CREATE TABLE bible_timeline_notes_scoped (
    id TEXT NOT NULL,
    novel_id TEXT NOT NULL REFERENCES novels(id) ON DELETE CASCADE,
    event TEXT DEFAULT '',
    time_point TEXT DEFAULT '',
    description TEXT DEFAULT '',
    sort_order INTEGER DEFAULT 0,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (novel_id, id)
);
INSERT INTO bible_timeline_notes_scoped (rowid, id, novel_id, event, time_point, description, sort_order, created_at,
                                         updated_at)
    SELECT rowid, id, novel_id, event, time_point, description, sort_order, created_at, updated_at
    FROM bible_timeline_notes ORDER BY rowid;
DROP TABLE bible_timeline_notes;
ALTER TABLE bible_timeline_notes_scoped RENAME TO bible_timeline_notes;
CREATE INDEX IF NOT EXISTS idx_bible_timeline_notes_novel ON bible_timeline_notes(novel_id, sort_order);
CREATE INDEX IF NOT EXISTS idx_bible_timeline_notes_point ON bible_timeline_notes(novel_id, time_point);

DROP TABLE IF EXISTS bible_style_notes_scoped;
CREATE TABLE bible_style_notes_scoped (
    id TEXT NOT NULL,
    novel_id TEXT NOT NULL REFERENCES novels(id) ON DELETE CASCADE,
    category TEXT DEFAULT '',
    content TEXT DEFAULT '',
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (novel_id, id)
);
INSERT INTO bible_style_notes_scoped (rowid, id, novel_id, category, content, created_at, updated_at)
    SELECT rowid, id, novel_id, category, content, created_at, updated_at FROM bible_style_notes ORDER BY rowid;
DROP TABLE bible_style_notes;
ALTER TABLE bible_style_notes_scoped RENAME TO bible_style_notes;
CREATE INDEX IF NOT EXISTS idx_bible_style_notes_novel ON bible_style_notes(novel_id);

-- ------------------------------------------------------------ unified characters
-- Until now only bible saves wrote this table, so every existing row is the
-- bible's own.
DROP TABLE IF EXISTS unified_characters_scoped;
CREATE TABLE unified_characters_scoped (
    id TEXT NOT NULL,
    novel_id TEXT NOT NULL REFERENCES novels(id) ON DELETE CASCADE,
    name TEXT NOT NULL DEFAULT '',
    description TEXT DEFAULT '',
    public_profile TEXT DEFAULT '',
    hidden_profile TEXT DEFAULT '',
    reveal_chapter INTEGER,
    gender TEXT NOT NULL DEFAULT '',
    age TEXT NOT NULL DEFAULT '',
    appearance TEXT NOT NULL DEFAULT '',
    personality TEXT NOT NULL DEFAULT '',
    background TEXT NOT NULL DEFAULT '',
    core_motivation TEXT NOT NULL DEFAULT '',
    inner_lack TEXT NOT NULL DEFAULT '',
    role TEXT DEFAULT 'supporting',
    faction_id TEXT,
    verbal_tic TEXT DEFAULT '',
    idle_behavior TEXT DEFAULT '',
    voice_style TEXT DEFAULT '',
    sentence_pattern TEXT DEFAULT '',
    speech_tempo TEXT DEFAULT '',
    core_belief TEXT DEFAULT '',
    moral_taboos_json TEXT DEFAULT '[]',
    active_wounds_json TEXT DEFAULT '[]',
    mental_state TEXT DEFAULT 'NORMAL',
    mental_state_reason TEXT DEFAULT '',
    emotional_arc_json TEXT DEFAULT '[]',
    current_state_summary TEXT DEFAULT '',
    last_updated_chapter INTEGER DEFAULT 0,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT DEFAULT CURRENT_TIMESTAMP,
    bible_owned INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (novel_id, id)
);
INSERT INTO unified_characters_scoped (rowid, id, novel_id, name, description, public_profile, hidden_profile,
    reveal_chapter, gender, age, appearance, personality, background, core_motivation, inner_lack, role, faction_id,
    verbal_tic, idle_behavior, voice_style, sentence_pattern, speech_tempo, core_belief, moral_taboos_json,
    active_wounds_json, mental_state, mental_state_reason, emotional_arc_json, current_state_summary,
    last_updated_chapter, created_at, updated_at, bible_owned)
    SELECT rowid, id, novel_id, name, description, public_profile, hidden_profile, reveal_chapter, gender, age,
        appearance, personality, background, core_motivation, inner_lack, role, faction_id, verbal_tic,
        idle_behavior, voice_style, sentence_pattern, speech_tempo, core_belief, moral_taboos_json,
        active_wounds_json, mental_state, mental_state_reason, emotional_arc_json, current_state_summary,
        last_updated_chapter, created_at, updated_at, 1
    FROM unified_characters ORDER BY rowid;

DROP TABLE IF EXISTS unified_character_relationships_scoped;
CREATE TABLE unified_character_relationships_scoped (
    id TEXT PRIMARY KEY,
    novel_id TEXT NOT NULL,
    character_id TEXT NOT NULL,
    target_name TEXT DEFAULT '',
    relation TEXT DEFAULT '',
    description TEXT DEFAULT '',
    FOREIGN KEY (novel_id, character_id) REFERENCES unified_characters(novel_id, id) ON DELETE CASCADE
);
INSERT INTO unified_character_relationships_scoped (rowid, id, novel_id, character_id, target_name, relation,
                                                    description)
    SELECT r.rowid, r.id, c.novel_id, r.character_id, r.target_name, r.relation, r.description
    FROM unified_character_relationships r JOIN unified_characters c ON c.id = r.character_id ORDER BY r.rowid;

DROP TABLE unified_character_relationships;
DROP TABLE unified_characters;
ALTER TABLE unified_characters_scoped RENAME TO unified_characters;
ALTER TABLE unified_character_relationships_scoped RENAME TO unified_character_relationships;
CREATE INDEX IF NOT EXISTS idx_unified_characters_novel ON unified_characters(novel_id, name);
CREATE INDEX IF NOT EXISTS idx_unified_character_relationships_character
    ON unified_character_relationships(novel_id, character_id);

-- ------------------------------------------------------------ triples
DROP TABLE IF EXISTS triples_scoped;
CREATE TABLE triples_scoped (
    id TEXT NOT NULL,
    novel_id TEXT NOT NULL REFERENCES novels(id) ON DELETE CASCADE,
    subject TEXT NOT NULL DEFAULT '',
    predicate TEXT NOT NULL DEFAULT '',
    object TEXT NOT NULL DEFAULT '',
    chapter_number INTEGER,
    note TEXT DEFAULT '',
    entity_type TEXT,
    importance TEXT,
    location_type TEXT,
    description TEXT,
    first_appearance INTEGER,
    confidence REAL,
    source_type TEXT,
    subject_entity_id TEXT,
    object_entity_id TEXT,
    is_starred INTEGER DEFAULT 0,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (novel_id, id)
);
INSERT INTO triples_scoped (rowid, id, novel_id, subject, predicate, object, chapter_number, note, entity_type,
    importance, location_type, description, first_appearance, confidence, source_type, subject_entity_id,
    object_entity_id, is_starred, created_at, updated_at)
    SELECT rowid, id, novel_id, subject, predicate, object, chapter_number, note, entity_type, importance,
        location_type, description, first_appearance, confidence, source_type, subject_entity_id, object_entity_id,
        is_starred, created_at, updated_at
    FROM triples ORDER BY rowid;

DROP TABLE IF EXISTS triple_more_chapters_scoped;
CREATE TABLE triple_more_chapters_scoped (
    triple_id TEXT NOT NULL,
    novel_id TEXT NOT NULL REFERENCES novels(id) ON DELETE CASCADE,
    chapter_number INTEGER NOT NULL,
    PRIMARY KEY (novel_id, triple_id, chapter_number),
    FOREIGN KEY (novel_id, triple_id) REFERENCES triples(novel_id, id) ON DELETE CASCADE
);
INSERT OR IGNORE INTO triple_more_chapters_scoped (rowid, triple_id, novel_id, chapter_number)
    SELECT s.rowid, s.triple_id, t.novel_id, s.chapter_number
    FROM triple_more_chapters s JOIN triples_scoped t ON t.id = s.triple_id AND t.novel_id = s.novel_id
    ORDER BY s.rowid;

DROP TABLE IF EXISTS triple_tags_scoped;
CREATE TABLE triple_tags_scoped (
    novel_id TEXT NOT NULL,
    triple_id TEXT NOT NULL,
    tag TEXT NOT NULL,
    PRIMARY KEY (novel_id, triple_id, tag),
    FOREIGN KEY (novel_id, triple_id) REFERENCES triples(novel_id, id) ON DELETE CASCADE
);
INSERT OR IGNORE INTO triple_tags_scoped (rowid, novel_id, triple_id, tag)
    SELECT s.rowid, t.novel_id, s.triple_id, s.tag
    FROM triple_tags s JOIN triples_scoped t ON t.id = s.triple_id ORDER BY s.rowid;

DROP TABLE IF EXISTS triple_attr_scoped;
CREATE TABLE triple_attr_scoped (
    novel_id TEXT NOT NULL,
    triple_id TEXT NOT NULL,
    attr_key TEXT NOT NULL,
    attr_value TEXT,
    PRIMARY KEY (novel_id, triple_id, attr_key),
    FOREIGN KEY (novel_id, triple_id) REFERENCES triples(novel_id, id) ON DELETE CASCADE
);
INSERT OR IGNORE INTO triple_attr_scoped (rowid, novel_id, triple_id, attr_key, attr_value)
    SELECT s.rowid, t.novel_id, s.triple_id, s.attr_key, s.attr_value
    FROM triple_attr s JOIN triples_scoped t ON t.id = s.triple_id ORDER BY s.rowid;

DROP TABLE IF EXISTS triple_provenance_scoped;
CREATE TABLE triple_provenance_scoped (
    id TEXT PRIMARY KEY,
    triple_id TEXT NOT NULL,
    novel_id TEXT NOT NULL REFERENCES novels(id) ON DELETE CASCADE,
    story_node_id TEXT,
    chapter_element_id TEXT,
    rule_id TEXT NOT NULL,
    role TEXT NOT NULL DEFAULT 'primary',
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (novel_id, triple_id) REFERENCES triples(novel_id, id) ON DELETE CASCADE
);
INSERT OR IGNORE INTO triple_provenance_scoped (rowid, id, triple_id, novel_id, story_node_id, chapter_element_id,
                                                rule_id, role, created_at)
    SELECT p.rowid, p.id, p.triple_id, t.novel_id, p.story_node_id, p.chapter_element_id, p.rule_id, p.role,
        p.created_at
    FROM triple_provenance p JOIN triples_scoped t ON t.id = p.triple_id AND t.novel_id = p.novel_id
    ORDER BY p.rowid;

DROP TABLE triple_provenance;
DROP TABLE triple_attr;
DROP TABLE triple_tags;
DROP TABLE triple_more_chapters;
DROP TABLE triples;
ALTER TABLE triples_scoped RENAME TO triples;
ALTER TABLE triple_more_chapters_scoped RENAME TO triple_more_chapters;
ALTER TABLE triple_tags_scoped RENAME TO triple_tags;
ALTER TABLE triple_attr_scoped RENAME TO triple_attr;
ALTER TABLE triple_provenance_scoped RENAME TO triple_provenance;

CREATE INDEX IF NOT EXISTS idx_triples_chapter ON triples(novel_id, chapter_number);
CREATE INDEX IF NOT EXISTS idx_triples_subject ON triples(novel_id, subject);
CREATE INDEX IF NOT EXISTS idx_triples_object ON triples(novel_id, object);
CREATE INDEX IF NOT EXISTS idx_triples_predicate ON triples(novel_id, predicate);
CREATE INDEX IF NOT EXISTS idx_triples_novel_id ON triples(novel_id, id);
CREATE INDEX IF NOT EXISTS idx_triples_created ON triples(novel_id, created_at);
CREATE INDEX IF NOT EXISTS idx_triples_subject_entity ON triples(novel_id, subject_entity_id);
CREATE INDEX IF NOT EXISTS idx_triples_object_entity ON triples(novel_id, object_entity_id);
CREATE INDEX IF NOT EXISTS idx_triple_more_chapters_chapter ON triple_more_chapters(novel_id, chapter_number);
CREATE INDEX IF NOT EXISTS idx_triple_provenance_triple ON triple_provenance(novel_id, triple_id);
CREATE INDEX IF NOT EXISTS idx_triple_provenance_novel ON triple_provenance(novel_id);
CREATE INDEX IF NOT EXISTS idx_triple_provenance_story_node ON triple_provenance(story_node_id);
CREATE UNIQUE INDEX IF NOT EXISTS ux_triple_provenance_with_element
    ON triple_provenance(novel_id, triple_id, rule_id, story_node_id, chapter_element_id)
    WHERE chapter_element_id IS NOT NULL;
CREATE UNIQUE INDEX IF NOT EXISTS ux_triple_provenance_null_element
    ON triple_provenance(novel_id, triple_id, rule_id, IFNULL(story_node_id, ''))
    WHERE chapter_element_id IS NULL;

-- ------------------------------------------------------------ foreshadows
DROP TABLE IF EXISTS foreshadows_scoped;
CREATE TABLE foreshadows_scoped (
    id TEXT NOT NULL,
    novel_id TEXT NOT NULL REFERENCES novels(id) ON DELETE CASCADE,
    description TEXT DEFAULT '',
    planted_chapter INTEGER,
    due_chapter INTEGER,
    resolved_chapter INTEGER,
    resolved_in_chapter INTEGER,
    reference_count INTEGER DEFAULT 0,
    status TEXT DEFAULT 'planted',
    importance INTEGER DEFAULT 2,
    updated_at TEXT,
    PRIMARY KEY (novel_id, id)
);
INSERT INTO foreshadows_scoped (rowid, id, novel_id, description, planted_chapter, due_chapter, resolved_chapter,
                                resolved_in_chapter, reference_count, status, importance, updated_at)
    SELECT rowid, id, novel_id, description, planted_chapter, due_chapter, resolved_chapter, resolved_in_chapter,
        reference_count, status, importance, updated_at
    FROM foreshadows ORDER BY rowid;
DROP TABLE foreshadows;
ALTER TABLE foreshadows_scoped RENAME TO foreshadows;
CREATE INDEX IF NOT EXISTS idx_foreshadows_novel ON foreshadows(novel_id, status);

COMMIT;
PRAGMA foreign_keys = ON;
