-- The database of every novel. Runs at every open: each statement creates only
-- what is missing, so a second run changes nothing. Later stores add their
-- tables at the end of the group they belong to. Columns that older databases
-- lack are added in code before/after this script runs.
--
-- Rows that belong to a novel reference `novels`(id) with ON DELETE CASCADE, so
-- deleting a novel removes its whole book. Writers of parent rows that have
-- cascading children must update in place (INSERT ... ON CONFLICT DO UPDATE):
-- INSERT OR REPLACE deletes the old row first and takes its children with it.

PRAGMA foreign_keys = ON;

-- >>> migration record
-- The migration files already run, by file name. It comes first: the runner
-- reads it after this script, and a file recorded here never runs again.
CREATE TABLE IF NOT EXISTS migrations_applied (
    migration_file TEXT PRIMARY KEY,
    applied_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
-- <<< migration record

-- ---------------------------------------------------------------- novels
CREATE TABLE IF NOT EXISTS novels (
    id TEXT PRIMARY KEY,
    title TEXT NOT NULL DEFAULT '',
    slug TEXT,
    author TEXT DEFAULT '未知作者',
    premise TEXT DEFAULT '',
    target_chapters INTEGER DEFAULT 0,
    autopilot_status TEXT DEFAULT 'stopped',
    auto_approve_mode INTEGER DEFAULT 0,
    current_stage TEXT DEFAULT 'planning',
    current_act INTEGER DEFAULT 0,
    current_chapter_in_act INTEGER DEFAULT 0,
    max_auto_chapters INTEGER DEFAULT 9999,
    current_auto_chapters INTEGER DEFAULT 0,
    last_chapter_tension INTEGER DEFAULT 0,
    consecutive_error_count INTEGER DEFAULT 0,
    current_beat_index INTEGER DEFAULT 0,
    beats_completed INTEGER DEFAULT 0,
    last_audit_chapter_number INTEGER,
    last_audit_similarity REAL,
    last_audit_drift_alert INTEGER DEFAULT 0,
    last_audit_narrative_ok INTEGER DEFAULT 1,
    last_audit_at TEXT,
    last_audit_vector_stored INTEGER DEFAULT 0,
    last_audit_foreshadow_stored INTEGER DEFAULT 0,
    last_audit_triples_extracted INTEGER DEFAULT 0,
    last_audit_quality_scores TEXT,
    last_audit_issues TEXT,
    target_words_per_chapter INTEGER DEFAULT 2500,
    audit_progress TEXT,
    generation_prefs_json TEXT DEFAULT '{}',
    -- When a start-up found the book's run still marked running (the program
    -- ended under it); NULL once the author starts or stops it again.
    autopilot_interrupted_at TEXT,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_novels_slug ON novels(slug);
-- Only columns that the pre-script additions can give an older table.
CREATE INDEX IF NOT EXISTS idx_novels_autopilot_status ON novels(autopilot_status);

-- ---------------------------------------------------------------- chapters
CREATE TABLE IF NOT EXISTS chapters (
    id TEXT PRIMARY KEY,
    novel_id TEXT NOT NULL REFERENCES novels(id) ON DELETE CASCADE,
    number INTEGER NOT NULL,
    title TEXT DEFAULT '',
    content TEXT DEFAULT '',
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
    -- 1 while the text is a chapter the autopilot began and has not finished
    -- (its beats so far, a replayed crash copy): the one kind of text it may
    -- take up again. Every other text is the author's and the autopilot
    -- leaves it alone; a save through the chapter store resets it.
    autopilot_draft INTEGER NOT NULL DEFAULT 0,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT DEFAULT CURRENT_TIMESTAMP,
    UNIQUE (novel_id, number)
);

CREATE TABLE IF NOT EXISTS chapter_drafts (
    id TEXT PRIMARY KEY,
    novel_id TEXT NOT NULL REFERENCES novels(id) ON DELETE CASCADE,
    chapter_id TEXT,
    chapter_number INTEGER NOT NULL,
    content TEXT NOT NULL DEFAULT '',
    outline TEXT DEFAULT '',
    source TEXT DEFAULT 'manual_save',
    word_count INTEGER DEFAULT 0,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_chapter_drafts_chapter ON chapter_drafts(novel_id, chapter_number, created_at);

CREATE TABLE IF NOT EXISTS chapter_reviews (
    novel_id TEXT NOT NULL REFERENCES novels(id) ON DELETE CASCADE,
    chapter_number INTEGER NOT NULL,
    status TEXT DEFAULT 'pending',
    memo TEXT DEFAULT '',
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT DEFAULT CURRENT_TIMESTAMP,
    UNIQUE (novel_id, chapter_number)
);

CREATE TABLE IF NOT EXISTS chapter_style_scores (
    score_id TEXT PRIMARY KEY,
    novel_id TEXT NOT NULL REFERENCES novels(id) ON DELETE CASCADE,
    chapter_number INTEGER NOT NULL,
    adjective_density REAL DEFAULT 0.0,
    avg_sentence_length REAL DEFAULT 0.0,
    sentence_count INTEGER DEFAULT 0,
    similarity_score REAL,
    computed_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    UNIQUE (novel_id, chapter_number)
);

CREATE TABLE IF NOT EXISTS anti_ai_audits (
    audit_id TEXT PRIMARY KEY,
    novel_id TEXT NOT NULL REFERENCES novels(id) ON DELETE CASCADE,
    chapter_number INTEGER NOT NULL,
    total_hits INTEGER DEFAULT 0,
    critical_hits INTEGER DEFAULT 0,
    warning_hits INTEGER DEFAULT 0,
    info_hits INTEGER DEFAULT 0,
    severity_score REAL DEFAULT 0.0,
    overall_assessment TEXT DEFAULT '',
    hit_density REAL DEFAULT 0.0,
    critical_density REAL DEFAULT 0.0,
    category_distribution TEXT DEFAULT '{}',
    top_patterns TEXT DEFAULT '[]',
    recommendations TEXT DEFAULT '[]',
    improvement_suggestions TEXT DEFAULT '[]',
    hits_detail TEXT DEFAULT '[]',
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS chapter_entity_mentions (
    novel_id TEXT NOT NULL REFERENCES novels(id) ON DELETE CASCADE,
    chapter_number INTEGER NOT NULL,
    entity_kind TEXT NOT NULL,
    entity_id TEXT NOT NULL,
    display_label TEXT DEFAULT '',
    mention_count INTEGER DEFAULT 1,
    updated_at TEXT DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (novel_id, chapter_number, entity_kind, entity_id)
);
CREATE INDEX IF NOT EXISTS idx_chapter_entity_mentions_entity ON chapter_entity_mentions(novel_id, entity_kind, entity_id);

-- ---------------------------------------------------------------- story structure
CREATE TABLE IF NOT EXISTS story_nodes (
    id TEXT PRIMARY KEY,
    novel_id TEXT NOT NULL REFERENCES novels(id) ON DELETE CASCADE,
    parent_id TEXT REFERENCES story_nodes(id) ON DELETE CASCADE,
    node_type TEXT NOT NULL,
    number INTEGER NOT NULL DEFAULT 0,
    title TEXT DEFAULT '',
    description TEXT,
    order_index INTEGER DEFAULT 0,
    planning_status TEXT DEFAULT 'draft',
    planning_source TEXT DEFAULT 'manual',
    chapter_start INTEGER,
    chapter_end INTEGER,
    chapter_count INTEGER,
    suggested_chapter_count INTEGER,
    content TEXT,
    outline TEXT,
    word_count INTEGER DEFAULT 0,
    status TEXT DEFAULT 'draft',
    themes TEXT DEFAULT '[]',
    key_events TEXT DEFAULT '[]',
    narrative_arc TEXT,
    conflicts TEXT DEFAULT '[]',
    pov_character_id TEXT,
    timeline_start TEXT,
    timeline_end TEXT,
    metadata TEXT DEFAULT '{}',
    created_at TEXT,
    updated_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_story_nodes_novel ON story_nodes(novel_id, node_type, number);
CREATE INDEX IF NOT EXISTS idx_story_nodes_parent ON story_nodes(parent_id, order_index);

-- chapter_id is the id of the chapter's story node and chapter row; the chapter
-- delete removes these rows itself.
CREATE TABLE IF NOT EXISTS chapter_elements (
    id TEXT PRIMARY KEY,
    chapter_id TEXT NOT NULL,
    element_type TEXT NOT NULL,
    element_id TEXT NOT NULL,
    relation_type TEXT NOT NULL,
    importance TEXT DEFAULT 'normal',
    appearance_order INTEGER,
    notes TEXT,
    created_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_chapter_elements_chapter ON chapter_elements(chapter_id);
CREATE INDEX IF NOT EXISTS idx_chapter_elements_element ON chapter_elements(element_type, element_id);

CREATE TABLE IF NOT EXISTS chapter_scenes (
    id TEXT PRIMARY KEY,
    chapter_id TEXT NOT NULL,
    scene_number INTEGER NOT NULL DEFAULT 1,
    order_index INTEGER DEFAULT 0,
    location_id TEXT,
    timeline TEXT,
    summary TEXT,
    purpose TEXT,
    content TEXT,
    word_count INTEGER DEFAULT 0,
    characters TEXT DEFAULT '[]',
    created_at TEXT,
    updated_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_chapter_scenes_chapter ON chapter_scenes(chapter_id, order_index);

-- ---------------------------------------------------------------- story bible
-- Entry ids come from authors, models and pasted JSON, so two books may use
-- the same one: every entry table is keyed by (novel_id, id).
CREATE TABLE IF NOT EXISTS bibles (
    id TEXT PRIMARY KEY,
    novel_id TEXT NOT NULL REFERENCES novels(id) ON DELETE CASCADE,
    schema_version INTEGER DEFAULT 1,
    extensions TEXT DEFAULT '{}',
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_bibles_novel ON bibles(novel_id);

CREATE TABLE IF NOT EXISTS bible_characters (
    id TEXT PRIMARY KEY,
    novel_id TEXT NOT NULL REFERENCES novels(id) ON DELETE CASCADE,
    name TEXT NOT NULL DEFAULT '',
    description TEXT DEFAULT '',
    role TEXT DEFAULT '',
    relationships TEXT DEFAULT '[]',
    mental_state TEXT DEFAULT 'NORMAL',
    mental_state_reason TEXT DEFAULT '',
    verbal_tic TEXT DEFAULT '',
    idle_behavior TEXT DEFAULT '',
    core_belief TEXT NOT NULL DEFAULT '',
    moral_taboos_json TEXT NOT NULL DEFAULT '[]',
    voice_profile_json TEXT NOT NULL DEFAULT '{}',
    active_wounds_json TEXT NOT NULL DEFAULT '[]',
    public_profile TEXT NOT NULL DEFAULT '',
    hidden_profile TEXT NOT NULL DEFAULT '',
    reveal_chapter INTEGER,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_bible_characters_novel ON bible_characters(novel_id, name);

CREATE TABLE IF NOT EXISTS bible_world_settings (
    id TEXT NOT NULL,
    novel_id TEXT NOT NULL REFERENCES novels(id) ON DELETE CASCADE,
    name TEXT NOT NULL DEFAULT '',
    description TEXT DEFAULT '',
    setting_type TEXT DEFAULT '',
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (novel_id, id)
);

CREATE TABLE IF NOT EXISTS bible_locations (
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

CREATE TABLE IF NOT EXISTS bible_timeline_notes (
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
CREATE INDEX IF NOT EXISTS idx_bible_timeline_notes_novel ON bible_timeline_notes(novel_id, sort_order);
-- A chapter's notes are looked up by their time point before they are added.
CREATE INDEX IF NOT EXISTS idx_bible_timeline_notes_point ON bible_timeline_notes(novel_id, time_point);

CREATE TABLE IF NOT EXISTS bible_style_notes (
    id TEXT NOT NULL,
    novel_id TEXT NOT NULL REFERENCES novels(id) ON DELETE CASCADE,
    category TEXT DEFAULT '',
    content TEXT DEFAULT '',
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (novel_id, id)
);

CREATE TABLE IF NOT EXISTS bible_props (
    id TEXT PRIMARY KEY,
    novel_id TEXT NOT NULL REFERENCES novels(id) ON DELETE CASCADE,
    name TEXT NOT NULL DEFAULT '',
    description TEXT DEFAULT '',
    aliases_json TEXT DEFAULT '[]',
    holder_character_id TEXT,
    first_chapter INTEGER,
    is_key INTEGER DEFAULT 0,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_bible_props_novel ON bible_props(novel_id);

-- ---------------------------------------------------------------- characters
CREATE TABLE IF NOT EXISTS unified_characters (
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
    -- 1 for rows a bible save wrote: only those may a later bible save delete.
    bible_owned INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (novel_id, id)
);
CREATE INDEX IF NOT EXISTS idx_unified_characters_novel ON unified_characters(novel_id, name);

CREATE TABLE IF NOT EXISTS unified_character_relationships (
    id TEXT PRIMARY KEY,
    novel_id TEXT NOT NULL,
    character_id TEXT NOT NULL,
    target_name TEXT DEFAULT '',
    relation TEXT DEFAULT '',
    description TEXT DEFAULT '',
    FOREIGN KEY (novel_id, character_id) REFERENCES unified_characters(novel_id, id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_unified_character_relationships_character ON unified_character_relationships(character_id);

-- The character psyche store replaces `characters` rows; its patches and voice
-- samples therefore carry no cascading key (a replace would delete them).
CREATE TABLE IF NOT EXISTS characters (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL DEFAULT '',
    base_layer TEXT DEFAULT '{}',
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS character_patches (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    character_id TEXT NOT NULL,
    trigger_chapter INTEGER NOT NULL,
    trigger_event TEXT NOT NULL DEFAULT '',
    changes TEXT DEFAULT '{}',
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    -- A patch saved again is one row; two different patches of one chapter
    -- and event are two.
    UNIQUE (character_id, trigger_chapter, trigger_event, changes)
);

CREATE TABLE IF NOT EXISTS character_voice_samples (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    character_id TEXT NOT NULL,
    chapter_number INTEGER NOT NULL,
    content TEXT NOT NULL DEFAULT '',
    embedding BLOB,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    UNIQUE (character_id, chapter_number, content)
);

CREATE TABLE IF NOT EXISTS story_characters (
    story_id TEXT NOT NULL,
    character_id TEXT NOT NULL,
    character_name TEXT DEFAULT '',
    role TEXT DEFAULT '',
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (story_id, character_id)
);

CREATE TABLE IF NOT EXISTS character_states (
    character_id TEXT NOT NULL,
    novel_id TEXT NOT NULL REFERENCES novels(id) ON DELETE CASCADE,
    base_traits TEXT DEFAULT '[]',
    scars TEXT DEFAULT '[]',
    motivations TEXT DEFAULT '[]',
    emotional_arc TEXT DEFAULT '[]',
    current_state_summary TEXT DEFAULT '',
    last_updated_chapter INTEGER DEFAULT 0,
    updated_at TEXT DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (character_id, novel_id)
);
CREATE INDEX IF NOT EXISTS idx_character_states_novel ON character_states(novel_id);

-- ---------------------------------------------------------------- knowledge and triples
CREATE TABLE IF NOT EXISTS knowledge (
    id TEXT PRIMARY KEY,
    novel_id TEXT NOT NULL UNIQUE REFERENCES novels(id) ON DELETE CASCADE,
    version INTEGER DEFAULT 1,
    premise_lock TEXT DEFAULT '',
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS chapter_summaries (
    id TEXT PRIMARY KEY,
    knowledge_id TEXT NOT NULL REFERENCES knowledge(id) ON DELETE CASCADE,
    chapter_number INTEGER NOT NULL,
    summary TEXT DEFAULT '',
    key_events TEXT,
    open_threads TEXT,
    consistency_note TEXT,
    beat_sections TEXT,
    micro_beats TEXT,
    sync_status TEXT DEFAULT 'draft',
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT DEFAULT CURRENT_TIMESTAMP,
    UNIQUE (knowledge_id, chapter_number)
);

CREATE TABLE IF NOT EXISTS triples (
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
CREATE INDEX IF NOT EXISTS idx_triples_chapter ON triples(novel_id, chapter_number);
CREATE INDEX IF NOT EXISTS idx_triples_subject ON triples(novel_id, subject);
CREATE INDEX IF NOT EXISTS idx_triples_object ON triples(novel_id, object);
CREATE INDEX IF NOT EXISTS idx_triples_predicate ON triples(novel_id, predicate);
-- A novel's triples in the order the whole-knowledge load answers them, unsorted.
CREATE INDEX IF NOT EXISTS idx_triples_created ON triples(novel_id, created_at);
-- Indexes on the entity columns live in a migration: older tables get those
-- columns only after this script.

CREATE TABLE IF NOT EXISTS triple_more_chapters (
    triple_id TEXT NOT NULL,
    novel_id TEXT NOT NULL REFERENCES novels(id) ON DELETE CASCADE,
    chapter_number INTEGER NOT NULL,
    PRIMARY KEY (novel_id, triple_id, chapter_number),
    FOREIGN KEY (novel_id, triple_id) REFERENCES triples(novel_id, id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_triple_more_chapters_chapter ON triple_more_chapters(novel_id, chapter_number);

CREATE TABLE IF NOT EXISTS triple_tags (
    novel_id TEXT NOT NULL,
    triple_id TEXT NOT NULL,
    tag TEXT NOT NULL,
    PRIMARY KEY (novel_id, triple_id, tag),
    FOREIGN KEY (novel_id, triple_id) REFERENCES triples(novel_id, id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS triple_attr (
    novel_id TEXT NOT NULL,
    triple_id TEXT NOT NULL,
    attr_key TEXT NOT NULL,
    attr_value TEXT,
    PRIMARY KEY (novel_id, triple_id, attr_key),
    FOREIGN KEY (novel_id, triple_id) REFERENCES triples(novel_id, id) ON DELETE CASCADE
);

-- >>> triple evidence
-- One row per piece of evidence for a triple: the rule that found it and
-- the story node or chapter element it came from. One rule records the
-- same evidence once.
CREATE TABLE IF NOT EXISTS triple_provenance (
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
CREATE INDEX IF NOT EXISTS idx_triple_provenance_triple ON triple_provenance(novel_id, triple_id);
CREATE INDEX IF NOT EXISTS idx_triple_provenance_story_node ON triple_provenance(story_node_id);
CREATE UNIQUE INDEX IF NOT EXISTS ux_triple_provenance_with_element
    ON triple_provenance(novel_id, triple_id, rule_id, story_node_id, chapter_element_id)
    WHERE chapter_element_id IS NOT NULL;
CREATE UNIQUE INDEX IF NOT EXISTS ux_triple_provenance_null_element
    ON triple_provenance(novel_id, triple_id, rule_id, IFNULL(story_node_id, ''))
    WHERE chapter_element_id IS NULL;
-- <<< triple evidence

-- ---------------------------------------------------------------- narrative memory
CREATE TABLE IF NOT EXISTS narrative_entities (
    id TEXT PRIMARY KEY,
    novel_id TEXT NOT NULL REFERENCES novels(id) ON DELETE CASCADE,
    entity_type TEXT NOT NULL DEFAULT '',
    canonical_name TEXT NOT NULL DEFAULT '',
    aliases_json TEXT DEFAULT '[]',
    lifecycle_status TEXT DEFAULT 'active',
    updated_at TEXT DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_narrative_entities_novel ON narrative_entities(novel_id, entity_type);

CREATE TABLE IF NOT EXISTS memory_atoms (
    id TEXT PRIMARY KEY,
    novel_id TEXT NOT NULL REFERENCES novels(id) ON DELETE CASCADE,
    entity_id TEXT,
    entity_type TEXT,
    memory_type TEXT,
    scope TEXT,
    source TEXT,
    status TEXT,
    payload_json TEXT DEFAULT '{}',
    chapter_number INTEGER,
    text_span TEXT DEFAULT '',
    confidence REAL DEFAULT 1.0,
    updated_at TEXT DEFAULT CURRENT_TIMESTAMP,
    text_digest TEXT
);
CREATE INDEX IF NOT EXISTS idx_memory_atoms_entity ON memory_atoms(novel_id, entity_id);
CREATE INDEX IF NOT EXISTS idx_memory_atoms_chapter ON memory_atoms(novel_id, chapter_number);

CREATE TABLE IF NOT EXISTS memory_calibration_actions (
    id TEXT PRIMARY KEY,
    novel_id TEXT NOT NULL REFERENCES novels(id) ON DELETE CASCADE,
    atom_id TEXT,
    action TEXT,
    note TEXT,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_memory_calibration_actions_atom ON memory_calibration_actions(novel_id, atom_id);

CREATE TABLE IF NOT EXISTS memory_projections (
    novel_id TEXT NOT NULL REFERENCES novels(id) ON DELETE CASCADE,
    entity_id TEXT NOT NULL,
    entity_type TEXT,
    projection_type TEXT NOT NULL,
    version INTEGER DEFAULT 1,
    projection_json TEXT DEFAULT '{}',
    updated_at TEXT DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (novel_id, entity_id, projection_type)
);

CREATE TABLE IF NOT EXISTS entity_base (
    id TEXT PRIMARY KEY,
    novel_id TEXT NOT NULL REFERENCES novels(id) ON DELETE CASCADE,
    entity_type TEXT,
    name TEXT,
    core_attributes TEXT DEFAULT '{}',
    created_at TEXT DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_entity_base_novel ON entity_base(novel_id, entity_type);

CREATE TABLE IF NOT EXISTS narrative_events (
    event_id TEXT PRIMARY KEY,
    novel_id TEXT NOT NULL REFERENCES novels(id) ON DELETE CASCADE,
    chapter_number INTEGER NOT NULL,
    event_summary TEXT DEFAULT '',
    mutations TEXT DEFAULT '[]',
    tags TEXT DEFAULT '[]',
    timestamp_ts TEXT DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_narrative_events_chapter ON narrative_events(novel_id, chapter_number);

CREATE TABLE IF NOT EXISTS narrative_deltas (
    id TEXT PRIMARY KEY,
    novel_id TEXT NOT NULL REFERENCES novels(id) ON DELETE CASCADE,
    chapter_number INTEGER,
    source TEXT DEFAULT '',
    payload_json TEXT DEFAULT '{}',
    entity_kind TEXT,
    entity_id TEXT,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_narrative_deltas_chapter ON narrative_deltas(novel_id, chapter_number, source);
CREATE INDEX IF NOT EXISTS idx_narrative_deltas_entity ON narrative_deltas(novel_id, entity_kind, entity_id);

-- ---------------------------------------------------------------- chapter evolution
CREATE TABLE IF NOT EXISTS chapter_evolution_snapshots (
    snapshot_id TEXT PRIMARY KEY,
    novel_id TEXT NOT NULL REFERENCES novels(id) ON DELETE CASCADE,
    branch_id TEXT NOT NULL DEFAULT 'main',
    chapter_number INTEGER NOT NULL,
    schema_version TEXT DEFAULT 'v2.0',
    status TEXT DEFAULT 'active',
    opening_state_json TEXT DEFAULT '{}',
    machine_state_json TEXT DEFAULT '{}',
    ending_state_json TEXT DEFAULT '{}',
    delta_actions_json TEXT DEFAULT '[]',
    override_patches_json TEXT DEFAULT '[]',
    source_refs_json TEXT DEFAULT '[]',
    conflicts_json TEXT DEFAULT '[]',
    created_at TEXT,
    updated_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_chapter_evolution_snapshots_chapter
    ON chapter_evolution_snapshots(novel_id, branch_id, chapter_number);

CREATE TABLE IF NOT EXISTS chapter_evolution_action_log (
    action_id TEXT PRIMARY KEY,
    snapshot_id TEXT,
    novel_id TEXT NOT NULL REFERENCES novels(id) ON DELETE CASCADE,
    branch_id TEXT DEFAULT 'main',
    chapter_number INTEGER,
    action_type TEXT,
    payload_json TEXT DEFAULT '{}',
    source_ref_json TEXT DEFAULT '[]',
    confidence REAL,
    created_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_chapter_evolution_action_log_chapter
    ON chapter_evolution_action_log(novel_id, chapter_number);

CREATE TABLE IF NOT EXISTS chapter_evolution_conflicts (
    conflict_id TEXT PRIMARY KEY,
    snapshot_id TEXT,
    novel_id TEXT NOT NULL REFERENCES novels(id) ON DELETE CASCADE,
    branch_id TEXT DEFAULT 'main',
    chapter_number INTEGER,
    conflict_type TEXT DEFAULT 'REDUCER_ERROR',
    level TEXT DEFAULT 'blocking',
    message TEXT DEFAULT '',
    payload_json TEXT DEFAULT '{}',
    resolution_status TEXT DEFAULT 'open',
    created_at TEXT,
    resolved_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_chapter_evolution_conflicts_chapter
    ON chapter_evolution_conflicts(novel_id, chapter_number);

-- ---------------------------------------------------------------- foreshadowing, plot arcs
CREATE TABLE IF NOT EXISTS novel_foreshadow_registry (
    novel_id TEXT PRIMARY KEY REFERENCES novels(id) ON DELETE CASCADE,
    payload TEXT NOT NULL DEFAULT '{}',
    updated_at TEXT
);
-- The registry's hooks, one JSON entry a row in list order: a change of a
-- long book's ledger writes the hooks it touched, not the whole ledger.
CREATE TABLE IF NOT EXISTS foreshadow_hooks (
    novel_id TEXT NOT NULL REFERENCES novels(id) ON DELETE CASCADE,
    position INTEGER NOT NULL,
    entry TEXT NOT NULL,
    PRIMARY KEY (novel_id, position)
);

CREATE TABLE IF NOT EXISTS foreshadows (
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
CREATE INDEX IF NOT EXISTS idx_foreshadows_novel ON foreshadows(novel_id, status);

CREATE TABLE IF NOT EXISTS plot_arcs (
    id TEXT PRIMARY KEY,
    novel_id TEXT NOT NULL REFERENCES novels(id) ON DELETE CASCADE,
    slug TEXT NOT NULL DEFAULT 'default',
    display_name TEXT DEFAULT '',
    extensions TEXT DEFAULT '{}',
    created_at TEXT,
    updated_at TEXT,
    UNIQUE (novel_id, slug)
);

CREATE TABLE IF NOT EXISTS plot_points (
    id TEXT PRIMARY KEY,
    plot_arc_id TEXT NOT NULL REFERENCES plot_arcs(id) ON DELETE CASCADE,
    sort_order INTEGER DEFAULT 0,
    chapter_number INTEGER NOT NULL,
    point_type TEXT DEFAULT '',
    description TEXT DEFAULT '',
    tension INTEGER DEFAULT 5
);
CREATE INDEX IF NOT EXISTS idx_plot_points_arc ON plot_points(plot_arc_id, chapter_number);

-- ---------------------------------------------------------------- props
CREATE TABLE IF NOT EXISTS unified_props (
    id TEXT PRIMARY KEY,
    novel_id TEXT NOT NULL REFERENCES novels(id) ON DELETE CASCADE,
    name TEXT NOT NULL DEFAULT '',
    description TEXT DEFAULT '',
    aliases_json TEXT DEFAULT '[]',
    prop_category TEXT DEFAULT 'OTHER',
    lifecycle_state TEXT DEFAULT 'DORMANT',
    introduced_chapter INTEGER,
    resolved_chapter INTEGER,
    holder_character_id TEXT,
    attributes_json TEXT DEFAULT '{}',
    created_at TEXT,
    updated_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_unified_props_novel ON unified_props(novel_id, name);

CREATE TABLE IF NOT EXISTS prop_events (
    id TEXT PRIMARY KEY,
    novel_id TEXT NOT NULL REFERENCES novels(id) ON DELETE CASCADE,
    prop_id TEXT NOT NULL,
    chapter_number INTEGER NOT NULL,
    event_type TEXT NOT NULL,
    actor_character_id TEXT,
    from_holder_id TEXT,
    to_holder_id TEXT,
    description TEXT DEFAULT '',
    source TEXT DEFAULT 'MANUAL',
    created_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_prop_events_prop ON prop_events(prop_id, chapter_number);
CREATE INDEX IF NOT EXISTS idx_prop_events_chapter ON prop_events(novel_id, chapter_number);

CREATE TABLE IF NOT EXISTS prop_chapter_snapshots (
    prop_id TEXT NOT NULL REFERENCES unified_props(id) ON DELETE CASCADE,
    chapter_number INTEGER NOT NULL,
    holder_character_id TEXT,
    lifecycle_state TEXT,
    attributes_snapshot_json TEXT DEFAULT '{}',
    captured_at TEXT,
    PRIMARY KEY (prop_id, chapter_number)
);

-- ---------------------------------------------------------------- storylines, causality
CREATE TABLE IF NOT EXISTS storylines (
    id TEXT PRIMARY KEY,
    novel_id TEXT NOT NULL REFERENCES novels(id) ON DELETE CASCADE,
    storyline_type TEXT NOT NULL DEFAULT 'main_plot',
    status TEXT NOT NULL DEFAULT 'active',
    estimated_chapter_start INTEGER,
    estimated_chapter_end INTEGER,
    current_milestone_index INTEGER DEFAULT 0,
    name TEXT DEFAULT '',
    description TEXT DEFAULT '',
    last_active_chapter INTEGER DEFAULT 0,
    progress_summary TEXT DEFAULT '',
    role TEXT DEFAULT 'main',
    parent_id TEXT,
    chapter_weight REAL DEFAULT 1.0,
    extensions TEXT DEFAULT '{}',
    created_at TEXT,
    updated_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_storylines_novel ON storylines(novel_id);

CREATE TABLE IF NOT EXISTS storyline_milestones (
    id TEXT PRIMARY KEY,
    storyline_id TEXT NOT NULL REFERENCES storylines(id) ON DELETE CASCADE,
    milestone_order INTEGER NOT NULL DEFAULT 0,
    title TEXT DEFAULT '',
    description TEXT DEFAULT '',
    target_chapter_start INTEGER,
    target_chapter_end INTEGER,
    prerequisite_list TEXT DEFAULT '[]',
    milestone_triggers TEXT DEFAULT '[]'
);
CREATE INDEX IF NOT EXISTS idx_storyline_milestones_storyline ON storyline_milestones(storyline_id, milestone_order);

CREATE TABLE IF NOT EXISTS causal_edges (
    id TEXT PRIMARY KEY,
    novel_id TEXT NOT NULL REFERENCES novels(id) ON DELETE CASCADE,
    source_event_summary TEXT DEFAULT '',
    source_chapter INTEGER,
    causal_type TEXT,
    target_event_summary TEXT DEFAULT '',
    target_chapter INTEGER,
    strength REAL DEFAULT 0.5,
    confidence REAL DEFAULT 0.5,
    state_change TEXT DEFAULT '',
    involved_characters TEXT DEFAULT '[]',
    is_resolved INTEGER DEFAULT 0,
    resolved_chapter INTEGER,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_causal_edges_chapter ON causal_edges(novel_id, source_chapter);

CREATE TABLE IF NOT EXISTS narrative_debts (
    id TEXT PRIMARY KEY,
    novel_id TEXT NOT NULL REFERENCES novels(id) ON DELETE CASCADE,
    debt_type TEXT,
    description TEXT DEFAULT '',
    planted_chapter INTEGER,
    due_chapter INTEGER,
    importance INTEGER DEFAULT 2,
    is_overdue INTEGER DEFAULT 0,
    resolved_chapter INTEGER,
    involved_entities TEXT DEFAULT '[]',
    context TEXT DEFAULT '',
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_narrative_debts_chapter ON narrative_debts(novel_id, planted_chapter);

-- ---------------------------------------------------------------- beats and voice
CREATE TABLE IF NOT EXISTS beat_sheets (
    id TEXT PRIMARY KEY,
    chapter_id TEXT NOT NULL UNIQUE,
    data TEXT NOT NULL DEFAULT '{}',
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS voice_fingerprint (
    fingerprint_id TEXT PRIMARY KEY,
    novel_id TEXT NOT NULL REFERENCES novels(id) ON DELETE CASCADE,
    pov_character_id TEXT,
    adjective_density REAL DEFAULT 0.0,
    avg_sentence_length REAL DEFAULT 0.0,
    sentence_count INTEGER DEFAULT 0,
    sample_count INTEGER DEFAULT 0,
    last_updated TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_voice_fingerprint_novel ON voice_fingerprint(novel_id, pov_character_id);

CREATE TABLE IF NOT EXISTS voice_vault (
    sample_id TEXT PRIMARY KEY,
    novel_id TEXT NOT NULL REFERENCES novels(id) ON DELETE CASCADE,
    chapter_number INTEGER NOT NULL,
    scene_type TEXT,
    ai_original TEXT DEFAULT '',
    author_refined TEXT DEFAULT '',
    diff_analysis TEXT DEFAULT '',
    created_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_voice_vault_chapter ON voice_vault(novel_id, chapter_number);

-- ---------------------------------------------------------------- checkpoints and snapshots
CREATE TABLE IF NOT EXISTS novel_checkpoints (
    id TEXT PRIMARY KEY,
    novel_id TEXT NOT NULL REFERENCES novels(id) ON DELETE CASCADE,
    parent_id TEXT,
    branch_name TEXT NOT NULL DEFAULT 'main',
    trigger_type TEXT NOT NULL DEFAULT 'MANUAL',
    name TEXT DEFAULT '',
    description TEXT,
    chapter_pointers TEXT DEFAULT '[]',
    bible_state TEXT DEFAULT '{}',
    foreshadow_state TEXT DEFAULT '{}',
    story_state TEXT DEFAULT '{}',
    character_masks TEXT DEFAULT '{}',
    emotion_ledger TEXT DEFAULT '{}',
    active_foreshadows TEXT DEFAULT '[]',
    outline TEXT DEFAULT '',
    recent_summary TEXT DEFAULT '',
    is_active INTEGER DEFAULT 1,
    created_at TEXT,
    anchor_chapter INTEGER
);
CREATE INDEX IF NOT EXISTS idx_novel_checkpoints_novel ON novel_checkpoints(novel_id, branch_name, created_at);

CREATE TABLE IF NOT EXISTS novel_branches (
    id TEXT PRIMARY KEY,
    novel_id TEXT NOT NULL REFERENCES novels(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    head_id TEXT,
    is_default INTEGER DEFAULT 0,
    storyline_id TEXT,
    created_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_novel_branches_novel ON novel_branches(novel_id, name);

CREATE TABLE IF NOT EXISTS novel_snapshots (
    id TEXT PRIMARY KEY,
    novel_id TEXT NOT NULL REFERENCES novels(id) ON DELETE CASCADE,
    parent_snapshot_id TEXT,
    branch_name TEXT NOT NULL DEFAULT 'main',
    trigger_type TEXT NOT NULL DEFAULT 'MANUAL',
    name TEXT DEFAULT '',
    description TEXT,
    chapter_pointers TEXT DEFAULT '[]',
    bible_state TEXT DEFAULT '{}',
    foreshadow_state TEXT DEFAULT '{}',
    graph_state TEXT DEFAULT '{}',
    story_state TEXT DEFAULT '{}',
    character_masks TEXT DEFAULT '{}',
    emotion_ledger TEXT DEFAULT '{}',
    active_foreshadows TEXT DEFAULT '[]',
    outline TEXT DEFAULT '',
    recent_chapters_summary TEXT DEFAULT '',
    created_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_novel_snapshots_novel ON novel_snapshots(novel_id, created_at);

-- The chapter engine's memory of each novel: completed beats, revealed clues
-- and the fact violations found, as one JSON object per novel.
CREATE TABLE IF NOT EXISTS memory_engine_state (
    novel_id TEXT PRIMARY KEY,
    state_json TEXT NOT NULL DEFAULT '{}',
    last_updated_chapter INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS macro_diagnosis_results (
    id TEXT PRIMARY KEY,
    novel_id TEXT NOT NULL REFERENCES novels(id) ON DELETE CASCADE,
    trigger_reason TEXT DEFAULT '',
    trait TEXT DEFAULT '',
    conflict_tags TEXT DEFAULT '[]',
    breakpoints TEXT DEFAULT '[]',
    breakpoint_count INTEGER DEFAULT 0,
    status TEXT DEFAULT 'completed',
    resolved INTEGER DEFAULT 0,
    resolved_at TEXT DEFAULT '',
    resolved_by TEXT DEFAULT '',
    error_message TEXT DEFAULT '',
    context_patch TEXT,
    total_words_at_run INTEGER DEFAULT 0,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_macro_diagnosis_results_novel ON macro_diagnosis_results(novel_id, created_at);

CREATE TABLE IF NOT EXISTS dag_versions (
    id TEXT PRIMARY KEY,
    novel_id TEXT NOT NULL REFERENCES novels(id) ON DELETE CASCADE,
    version INTEGER NOT NULL,
    dag_id TEXT,
    name TEXT DEFAULT '',
    description TEXT,
    nodes_json TEXT DEFAULT '[]',
    edges_json TEXT DEFAULT '[]',
    fingerprint TEXT DEFAULT '',
    created_at TEXT,
    updated_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_dag_versions_novel ON dag_versions(novel_id, version);

-- ---------------------------------------------------------------- language models and embeddings
-- api_key holds the protected form written by the profile store; the column
-- stays text so that keys written before protection existed stay readable.
CREATE TABLE IF NOT EXISTS llm_profiles (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL DEFAULT '',
    preset_key TEXT DEFAULT '',
    protocol TEXT DEFAULT '',
    base_url TEXT,
    api_key TEXT,
    model TEXT,
    temperature REAL DEFAULT 0.7,
    max_tokens INTEGER DEFAULT 16000,
    timeout_seconds INTEGER DEFAULT 300,
    extra_headers TEXT DEFAULT '{}',
    extra_query TEXT DEFAULT '{}',
    extra_body TEXT DEFAULT '{}',
    notes TEXT,
    use_legacy_chat_completions INTEGER DEFAULT 0,
    sort_order INTEGER DEFAULT 0,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS llm_config_meta (
    key TEXT PRIMARY KEY,
    value TEXT
);

CREATE TABLE IF NOT EXISTS embedding_config (
    id TEXT PRIMARY KEY,
    mode TEXT DEFAULT 'openai',
    api_key TEXT DEFAULT '',
    base_url TEXT DEFAULT '',
    model TEXT DEFAULT '',
    use_gpu INTEGER DEFAULT 1,
    model_path TEXT DEFAULT '',
    created_at TEXT,
    updated_at TEXT
);

-- ---------------------------------------------------------------- prompt library
CREATE TABLE IF NOT EXISTS prompt_templates (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL DEFAULT '',
    description TEXT DEFAULT '',
    category TEXT DEFAULT 'user',
    version TEXT DEFAULT '1.0.0',
    author TEXT DEFAULT '',
    icon TEXT DEFAULT '📦',
    color TEXT DEFAULT '#6b7280',
    is_builtin INTEGER DEFAULT 0,
    metadata TEXT DEFAULT '{}',
    created_at TEXT,
    updated_at TEXT
);

CREATE TABLE IF NOT EXISTS prompt_nodes (
    id TEXT PRIMARY KEY,
    template_id TEXT REFERENCES prompt_templates(id) ON DELETE CASCADE,
    node_key TEXT NOT NULL,
    name TEXT DEFAULT '',
    description TEXT DEFAULT '',
    category TEXT DEFAULT 'generation',
    source TEXT DEFAULT '',
    output_format TEXT DEFAULT 'text',
    contract_module TEXT,
    contract_model TEXT,
    tags TEXT DEFAULT '[]',
    variables TEXT DEFAULT '[]',
    system_file TEXT,
    is_builtin INTEGER DEFAULT 0,
    sort_order INTEGER DEFAULT 0,
    active_version_id TEXT,
    created_at TEXT,
    updated_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_prompt_nodes_template ON prompt_nodes(template_id, sort_order);

CREATE TABLE IF NOT EXISTS prompt_versions (
    id TEXT PRIMARY KEY,
    node_id TEXT NOT NULL REFERENCES prompt_nodes(id) ON DELETE CASCADE,
    version_number INTEGER NOT NULL DEFAULT 1,
    system_prompt TEXT DEFAULT '',
    user_template TEXT DEFAULT '',
    change_summary TEXT DEFAULT '',
    created_by TEXT DEFAULT 'system',
    created_at TEXT
);

CREATE TABLE IF NOT EXISTS prompt_workflows (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL DEFAULT '',
    description TEXT DEFAULT '',
    is_builtin INTEGER DEFAULT 0,
    sort_order INTEGER DEFAULT 0,
    created_at TEXT,
    updated_at TEXT
);

CREATE TABLE IF NOT EXISTS prompt_bindings (
    id TEXT PRIMARY KEY,
    workflow_id TEXT NOT NULL REFERENCES prompt_workflows(id) ON DELETE CASCADE,
    node_key TEXT NOT NULL,
    slot TEXT NOT NULL DEFAULT 'system',
    priority INTEGER DEFAULT 50,
    is_required INTEGER DEFAULT 0,
    enabled INTEGER DEFAULT 1,
    created_at TEXT,
    updated_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_prompt_bindings_workflow ON prompt_bindings(workflow_id, slot, priority);
CREATE INDEX IF NOT EXISTS idx_prompt_bindings_node ON prompt_bindings(node_key);

CREATE TABLE IF NOT EXISTS variable_registry (
    name TEXT PRIMARY KEY,
    display_name TEXT DEFAULT '',
    type TEXT DEFAULT 'string',
    scope TEXT DEFAULT 'global',
    is_required INTEGER DEFAULT 0,
    default_value TEXT,
    description TEXT DEFAULT '',
    source TEXT DEFAULT '',
    enum_values TEXT DEFAULT '[]',
    examples TEXT DEFAULT '[]',
    updated_at TEXT
);

-- >>> prompt library keys
-- One node per key, and one version per number of a node: version numbers are
-- computed inside an immediate transaction, and these keep two processes from
-- ever writing the same one twice. A workflow binds a node once per slot.
CREATE UNIQUE INDEX IF NOT EXISTS uq_prompt_nodes_node_key ON prompt_nodes(node_key);
CREATE UNIQUE INDEX IF NOT EXISTS uq_prompt_versions_node_number ON prompt_versions(node_id, version_number);
CREATE UNIQUE INDEX IF NOT EXISTS uq_prompt_bindings_workflow_slot_node ON prompt_bindings(workflow_id, slot, node_key);
-- <<< prompt library keys

-- ---------------------------------------------------------------- variable hub
CREATE TABLE IF NOT EXISTS variable_definitions (
    id TEXT PRIMARY KEY,
    variable_key TEXT NOT NULL UNIQUE,
    display_name TEXT DEFAULT '',
    value_type TEXT DEFAULT 'string',
    scope_level TEXT DEFAULT 'global',
    required INTEGER DEFAULT 0,
    default_value_json TEXT,
    description TEXT DEFAULT '',
    status TEXT DEFAULT 'active',
    metadata_json TEXT DEFAULT '{}',
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS variable_values (
    id TEXT PRIMARY KEY,
    variable_key TEXT NOT NULL,
    scope_level TEXT NOT NULL DEFAULT 'global',
    scope_key TEXT NOT NULL DEFAULT 'global',
    value_json TEXT,
    value_hash TEXT,
    version_number INTEGER NOT NULL DEFAULT 1,
    is_current INTEGER DEFAULT 1,
    source_session_id TEXT DEFAULT '',
    source_attempt_id TEXT DEFAULT '',
    source_trace_id TEXT DEFAULT '',
    source_node_key TEXT DEFAULT '',
    metadata_json TEXT DEFAULT '{}',
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_variable_values_current
    ON variable_values(variable_key, scope_level, scope_key, is_current);
CREATE INDEX IF NOT EXISTS idx_variable_values_scope ON variable_values(scope_key, is_current);
-- A lookup reads a key and its alias in one context key, whatever the scope
-- level. The unique version key per (key, scope level, context key) is added
-- by migrations/add_variable_value_version_key.sql, which first repairs
-- duplicate versions that older writers may have left.
CREATE INDEX IF NOT EXISTS idx_variable_values_lookup ON variable_values(variable_key, scope_key, is_current);

CREATE TABLE IF NOT EXISTS variable_lineage (
    id TEXT PRIMARY KEY,
    variable_value_id TEXT NOT NULL,
    source_session_id TEXT DEFAULT '',
    source_attempt_id TEXT DEFAULT '',
    source_trace_id TEXT DEFAULT '',
    source_node_key TEXT DEFAULT '',
    source_commit_id TEXT DEFAULT '',
    lineage_json TEXT DEFAULT '{}',
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_variable_lineage_value ON variable_lineage(variable_value_id);

CREATE TABLE IF NOT EXISTS prompt_variable_binding_sets (
    id TEXT PRIMARY KEY,
    node_key TEXT NOT NULL,
    direction TEXT NOT NULL,
    version_number INTEGER NOT NULL DEFAULT 1,
    status TEXT DEFAULT 'published',
    is_active INTEGER DEFAULT 1,
    created_by TEXT DEFAULT 'system',
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_prompt_variable_binding_sets_node
    ON prompt_variable_binding_sets(node_key, direction, version_number);

CREATE TABLE IF NOT EXISTS prompt_variable_bindings (
    id TEXT PRIMARY KEY,
    binding_set_id TEXT NOT NULL REFERENCES prompt_variable_binding_sets(id) ON DELETE CASCADE,
    node_key TEXT NOT NULL,
    direction TEXT NOT NULL,
    alias TEXT NOT NULL,
    variable_key TEXT DEFAULT '',
    required INTEGER DEFAULT 0,
    default_value_json TEXT,
    source TEXT DEFAULT '',
    enabled INTEGER DEFAULT 1,
    metadata_json TEXT DEFAULT '{}',
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    UNIQUE (binding_set_id, direction, alias)
);

-- ---------------------------------------------------------------- AI invocation control plane
CREATE TABLE IF NOT EXISTS invocation_specs (
    id TEXT PRIMARY KEY,
    operation TEXT NOT NULL,
    node_key TEXT NOT NULL,
    spec_version INTEGER NOT NULL DEFAULT 1,
    prompt_node_version_id TEXT DEFAULT '',
    asset_link_set_id TEXT DEFAULT '',
    input_binding_set_id TEXT DEFAULT '',
    output_binding_set_id TEXT DEFAULT '',
    default_policy TEXT DEFAULT '',
    risk_level TEXT DEFAULT '',
    supports_stream INTEGER DEFAULT 0,
    continuation_handler_key TEXT DEFAULT '',
    commit_policy_key TEXT DEFAULT '',
    status TEXT DEFAULT 'published',
    metadata_json TEXT DEFAULT '{}',
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    UNIQUE (operation, node_key, spec_version)
);

CREATE TABLE IF NOT EXISTS ai_invocation_sessions (
    id TEXT PRIMARY KEY,
    operation TEXT NOT NULL DEFAULT '',
    node_key TEXT NOT NULL DEFAULT '',
    policy TEXT DEFAULT '',
    status TEXT DEFAULT '',
    context_json TEXT DEFAULT '{}',
    metadata_json TEXT DEFAULT '{}',
    continuation_json TEXT DEFAULT '{}',
    prompt_snapshot_json TEXT DEFAULT '{}',
    variables_snapshot_json TEXT DEFAULT '{}',
    attempts_json TEXT DEFAULT '[]',
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    -- The book the session serves ('' for none; NULL in rows from before the
    -- column, until the retention sweep names it), and whether the session
    -- still holds its full prompt and variable snapshots (0: only their
    -- figures and hashes).
    novel_id TEXT,
    snapshot_kept INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX IF NOT EXISTS idx_ai_invocation_sessions_updated ON ai_invocation_sessions(updated_at, created_at);
CREATE INDEX IF NOT EXISTS idx_ai_invocation_sessions_status ON ai_invocation_sessions(status);

CREATE TABLE IF NOT EXISTS ai_invocation_attempts (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    status TEXT DEFAULT '',
    prompt_snapshot_json TEXT DEFAULT '{}',
    content TEXT DEFAULT '',
    token_usage_json TEXT DEFAULT '{}',
    error TEXT DEFAULT '',
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    finished_at TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_ai_invocation_attempts_session ON ai_invocation_attempts(session_id);

CREATE TABLE IF NOT EXISTS ai_adoption_decisions (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    attempt_id TEXT DEFAULT '',
    decision TEXT DEFAULT '',
    accept_content INTEGER DEFAULT 0,
    commit_prompt_version INTEGER DEFAULT 0,
    commit_variable_outputs INTEGER DEFAULT 0,
    commit_variable_bindings INTEGER DEFAULT 0,
    accepted_content TEXT DEFAULT '',
    accepted_by TEXT DEFAULT '',
    metadata_json TEXT DEFAULT '{}',
    accepted_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_ai_adoption_decisions_session ON ai_adoption_decisions(session_id, accepted_at);

CREATE TABLE IF NOT EXISTS ai_adoption_commits (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    decision_id TEXT DEFAULT '',
    status TEXT DEFAULT '',
    idempotency_key TEXT DEFAULT '',
    result_json TEXT DEFAULT '{}',
    error TEXT DEFAULT '',
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_ai_adoption_commits_decision ON ai_adoption_commits(decision_id, created_at);
-- One commit per decision: the commit is get-or-create on this key.
CREATE UNIQUE INDEX IF NOT EXISTS uq_ai_adoption_commits_idempotency_key ON ai_adoption_commits(idempotency_key);

CREATE TABLE IF NOT EXISTS ai_adoption_commit_steps (
    id TEXT PRIMARY KEY,
    commit_id TEXT NOT NULL REFERENCES ai_adoption_commits(id) ON DELETE CASCADE,
    step_name TEXT NOT NULL,
    status TEXT DEFAULT '',
    step_idempotency_key TEXT DEFAULT '',
    result_json TEXT DEFAULT '{}',
    error TEXT DEFAULT '',
    started_at TIMESTAMP,
    finished_at TIMESTAMP,
    UNIQUE (commit_id, step_name)
);

-- The long texts of the sessions' and attempts' snapshots (a chapter, the
-- bible, a stage's instructions), each stored once by its SHA-256 digest and
-- quoted in the rows as {"$invocation_text": digest}.
CREATE TABLE IF NOT EXISTS ai_invocation_texts (
    hash TEXT PRIMARY KEY,
    size INTEGER NOT NULL,
    body TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_ai_invocation_texts_size ON ai_invocation_texts(size);
-- Which session's rows quote which text; a text no session quotes is dropped.
CREATE TABLE IF NOT EXISTS ai_invocation_text_uses (
    session_id TEXT NOT NULL,
    hash TEXT NOT NULL,
    PRIMARY KEY (session_id, hash)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_ai_invocation_text_uses_hash ON ai_invocation_text_uses(hash);

-- ---------------------------------------------------------------- model calls: AI trace spans
-- One row per recorded span of an AI call (request, response, error, prompt
-- and parser steps). JSON columns hold JSON text; "metadata" is never null.
CREATE TABLE IF NOT EXISTS ai_trace_spans (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    trace_id TEXT NOT NULL,
    span_id TEXT NOT NULL,
    parent_span_id TEXT,
    novel_id TEXT NOT NULL DEFAULT '',
    operation TEXT NOT NULL DEFAULT 'ai_call',
    phase TEXT NOT NULL,
    node_id TEXT,
    node_type TEXT,
    contract_key TEXT,
    contract_version TEXT,
    source TEXT,
    model TEXT,
    generation_profile TEXT,
    variables_hash TEXT,
    variables_preview TEXT,
    variables_full TEXT,
    variable_sources TEXT,
    prompt_hash TEXT,
    prompt_preview TEXT,
    prompt_full TEXT,
    response_hash TEXT,
    response_preview TEXT,
    response_full TEXT,
    token_input INTEGER,
    token_output INTEGER,
    latency_ms INTEGER,
    error TEXT,
    metadata TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL,
    stage TEXT NOT NULL DEFAULT '',
    stage_label TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_ai_trace_spans_novel_created ON ai_trace_spans(novel_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_ai_trace_spans_trace_created ON ai_trace_spans(trace_id, created_at ASC);
CREATE INDEX IF NOT EXISTS idx_ai_trace_spans_contract_created ON ai_trace_spans(contract_key, created_at DESC);
-- The long texts of spans' full bodies, each stored once however many spans
-- quote it (a saved chapter handed to every call that follows the save, a
-- stage's instructions on each of its calls); a body holds
-- {"$trace_text": hash} in its place. "size" is the text's length in bytes,
-- before the text so that summing it reads no text.
CREATE TABLE IF NOT EXISTS ai_trace_texts (
    hash TEXT PRIMARY KEY,
    size INTEGER NOT NULL,
    body TEXT NOT NULL
);
-- Which span's full body quotes which text; a text no span quotes is dropped.
CREATE TABLE IF NOT EXISTS ai_trace_text_uses (
    span_id INTEGER NOT NULL,
    hash TEXT NOT NULL,
    PRIMARY KEY (span_id, hash)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_ai_trace_text_uses_hash ON ai_trace_text_uses(hash);

-- >>> engine audit records and span artifacts
-- One row per engine operation (guardrail run, checkpoint save or load, node
-- execution); "violations" is a JSON array of texts.
CREATE TABLE IF NOT EXISTS engine_traces (
    trace_id TEXT PRIMARY KEY,
    novel_id TEXT NOT NULL,
    node_type TEXT NOT NULL,
    operation TEXT NOT NULL,
    input_summary TEXT NOT NULL DEFAULT '',
    output_summary TEXT NOT NULL DEFAULT '',
    score REAL,
    violations TEXT NOT NULL DEFAULT '[]',
    duration_ms INTEGER NOT NULL DEFAULT 0,
    timestamp TEXT NOT NULL,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_traces_novel_id ON engine_traces(novel_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_traces_node_type ON engine_traces(novel_id, node_type);
-- One stored piece of content belonging to a span.
CREATE TABLE IF NOT EXISTS ai_trace_artifacts (
    artifact_id TEXT PRIMARY KEY,
    trace_id TEXT NOT NULL,
    span_id TEXT NOT NULL,
    novel_id TEXT NOT NULL DEFAULT '',
    kind TEXT NOT NULL,
    content_hash TEXT NOT NULL,
    content_preview TEXT,
    content_text TEXT,
    metadata TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_ai_trace_artifacts_trace ON ai_trace_artifacts(trace_id, span_id);
-- <<< engine audit records and span artifacts

-- >>> novel and chapter use cases
-- The explicit stage the author sets on a novel. The novel row has no column
-- for it; it goes with the novel on delete.
CREATE TABLE IF NOT EXISTS novel_stages (
    novel_id TEXT PRIMARY KEY REFERENCES novels(id) ON DELETE CASCADE,
    stage TEXT NOT NULL,
    updated_at TEXT
);
-- The last guardrail report of a chapter, written by the after-chapter
-- analysis and read by the chapter routes.
CREATE TABLE IF NOT EXISTS chapter_guardrail_snapshots (
    novel_id TEXT NOT NULL,
    chapter_number INTEGER NOT NULL,
    report_json TEXT NOT NULL DEFAULT '{}',
    updated_at TEXT,
    PRIMARY KEY (novel_id, chapter_number)
);
-- What a chapter's end leaves for the next one (hook, emotion, scene,
-- positions, unfinished actions, tail), as one JSON object per chapter.
CREATE TABLE IF NOT EXISTS chapter_bridges (
    novel_id TEXT NOT NULL,
    chapter_number INTEGER NOT NULL,
    bridge_data TEXT NOT NULL,
    created_at TEXT NOT NULL,
    PRIMARY KEY (novel_id, chapter_number)
);
-- <<< novel and chapter use cases

-- >>> story bible: cast graph and worldbuilding
-- One cast graph per novel as a JSON document; `version` counts its saves.
CREATE TABLE IF NOT EXISTS cast_snapshots (
    novel_id TEXT PRIMARY KEY,
    data TEXT NOT NULL,
    version INTEGER DEFAULT 1,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);

-- A novel's worldbuilding: sixteen scalar fields in five dimensions, and the
-- dimension document (an older table gains the last two columns through the
-- migrations add_worldbuilding_*.sql).
CREATE TABLE IF NOT EXISTS worldbuilding (
    id TEXT PRIMARY KEY,
    novel_id TEXT NOT NULL UNIQUE REFERENCES novels(id) ON DELETE CASCADE,
    power_system TEXT DEFAULT '',
    physics_rules TEXT DEFAULT '',
    magic_tech TEXT DEFAULT '',
    terrain TEXT DEFAULT '',
    climate TEXT DEFAULT '',
    resources TEXT DEFAULT '',
    ecology TEXT DEFAULT '',
    politics TEXT DEFAULT '',
    economy TEXT DEFAULT '',
    class_system TEXT DEFAULT '',
    history TEXT DEFAULT '',
    religion TEXT DEFAULT '',
    taboos TEXT DEFAULT '',
    food_clothing TEXT DEFAULT '',
    language_slang TEXT DEFAULT '',
    entertainment TEXT DEFAULT '',
    schema_version INTEGER NOT NULL DEFAULT 1,
    dimensions TEXT NOT NULL DEFAULT '{}',
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
-- <<< story bible: cast graph and worldbuilding

-- >>> story state beside the chapters
-- Per-novel in-story time line: the registry's id in `data`, its events one
-- row each in insertion order (`seq`), so that appending to a long book's
-- time line writes the new events only.
CREATE TABLE IF NOT EXISTS timeline_registries (
    novel_id TEXT PRIMARY KEY,
    data JSON NOT NULL,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS timeline_events (
    seq INTEGER PRIMARY KEY,
    novel_id TEXT NOT NULL,
    id TEXT,
    chapter_number INTEGER,
    event TEXT,
    timestamp TEXT,
    timestamp_type TEXT
);
CREATE INDEX IF NOT EXISTS idx_timeline_events_novel ON timeline_events(novel_id, seq);

-- Chapters at which one storyline merges into, crosses or reveals itself to another.
CREATE TABLE IF NOT EXISTS confluence_points (
    id TEXT PRIMARY KEY,
    novel_id TEXT NOT NULL,
    source_storyline_id TEXT NOT NULL,
    target_storyline_id TEXT NOT NULL,
    target_chapter INTEGER NOT NULL,
    merge_type TEXT NOT NULL,
    context_summary TEXT DEFAULT '',
    pre_reveal_hint TEXT DEFAULT '',
    behavior_guards TEXT DEFAULT '[]',
    resolved INTEGER DEFAULT 0,
    created_at TEXT,
    updated_at TEXT
);
-- Book-level narrative governance: the contract, canonical storylines,
-- chapter reports and the event log.
CREATE TABLE IF NOT EXISTS narrative_contracts (
    novel_id TEXT PRIMARY KEY,
    title_promise TEXT NOT NULL DEFAULT '',
    core_question TEXT NOT NULL DEFAULT '',
    theme_anchors_json TEXT NOT NULL DEFAULT '[]',
    forbidden_early_payoffs_json TEXT NOT NULL DEFAULT '[]',
    reveal_budget_json TEXT NOT NULL DEFAULT '{}',
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS canonical_storylines (
    canonical_id TEXT PRIMARY KEY,
    novel_id TEXT NOT NULL,
    canonical_key TEXT NOT NULL,
    title TEXT NOT NULL,
    aliases_json TEXT NOT NULL DEFAULT '[]',
    goal TEXT NOT NULL DEFAULT '',
    conflict TEXT NOT NULL DEFAULT '',
    span_json TEXT NOT NULL DEFAULT '{}',
    promise_tags_json TEXT NOT NULL DEFAULT '[]',
    status TEXT NOT NULL DEFAULT 'active',
    source_storyline_ids_json TEXT NOT NULL DEFAULT '[]',
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    UNIQUE (novel_id, canonical_key)
);
CREATE TABLE IF NOT EXISTS governance_reports (
    report_id TEXT PRIMARY KEY,
    novel_id TEXT NOT NULL,
    chapter_number INTEGER NOT NULL,
    severity TEXT NOT NULL,
    promise_hit_rate REAL NOT NULL DEFAULT 0,
    issues_json TEXT NOT NULL DEFAULT '[]',
    budget_patch_json TEXT NOT NULL DEFAULT '{}',
    should_pause_autopilot INTEGER NOT NULL DEFAULT 0,
    review_status TEXT NOT NULL DEFAULT 'open',
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS governance_events (
    event_id TEXT PRIMARY KEY,
    novel_id TEXT NOT NULL,
    event_type TEXT NOT NULL,
    chapter_number INTEGER,
    payload_json TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_governance_reports_novel_chapter ON governance_reports(novel_id, chapter_number);
CREATE INDEX IF NOT EXISTS idx_governance_events_novel ON governance_events(novel_id, created_at);
-- The user-defined theme skills of a novel.
CREATE TABLE IF NOT EXISTS custom_theme_skills (
    id TEXT PRIMARY KEY,
    novel_id TEXT NOT NULL,
    skill_key TEXT NOT NULL,
    skill_name TEXT NOT NULL,
    skill_description TEXT DEFAULT '',
    compatible_genres TEXT DEFAULT '[]',
    context_prompt TEXT DEFAULT '',
    beat_prompt TEXT DEFAULT '',
    beat_triggers TEXT DEFAULT '',
    audit_checks TEXT DEFAULT '[]',
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    UNIQUE (novel_id, skill_key)
);
-- One row per chapter for audits and per novel and point of view for voice
-- fingerprints: the unique keys are added by migrations/add_story_state_keys.sql,
-- which first merges the duplicates an older database may hold.
-- <<< story state beside the chapters

-- >>> story checkpoints
-- The story engine's checkpoint tree (one row per checkpoint, soft-deleted
-- through is_active) and each story's head pointer; a story id is the novel
-- id. JSON columns hold raw UTF-8.
CREATE TABLE IF NOT EXISTS checkpoints (
    id TEXT PRIMARY KEY,
    story_id TEXT NOT NULL,
    parent_id TEXT,
    trigger_type TEXT NOT NULL,
    trigger_reason TEXT NOT NULL DEFAULT '',
    story_state TEXT NOT NULL DEFAULT '{}',
    character_masks TEXT NOT NULL DEFAULT '{}',
    emotion_ledger TEXT NOT NULL DEFAULT '{}',
    active_foreshadows TEXT NOT NULL DEFAULT '[]',
    outline TEXT NOT NULL DEFAULT '',
    recent_chapters_summary TEXT NOT NULL DEFAULT '',
    is_active INTEGER NOT NULL DEFAULT 1,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_checkpoints_story_id ON checkpoints(story_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_checkpoints_parent_id ON checkpoints(parent_id);
CREATE TABLE IF NOT EXISTS checkpoint_heads (
    story_id TEXT PRIMARY KEY,
    checkpoint_id TEXT NOT NULL,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
-- <<< story checkpoints
-- The chapter texts whose extracted state reached the story's records: one
-- row per text and book, so a text is applied once however often it is
-- digested.
CREATE TABLE IF NOT EXISTS chapter_state_applications (
    novel_id TEXT NOT NULL REFERENCES novels(id) ON DELETE CASCADE,
    content_sha256 TEXT NOT NULL,
    chapter_number INTEGER NOT NULL,
    applied_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (novel_id, content_sha256)
);

-- >>> durable command queue
-- Commands kept as rows so that one survives a crash of its pusher: claimed
-- by priority then age, retried within a budget, re-claimed when left
-- "processing" too long. The trigger stamps every change.
CREATE TABLE IF NOT EXISTS persistence_queue (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    command_type TEXT NOT NULL,
    payload TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending',
    priority INTEGER DEFAULT 0,
    retry_count INTEGER DEFAULT 0,
    max_retries INTEGER DEFAULT 3,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    started_at TIMESTAMP,
    completed_at TIMESTAMP,
    error_message TEXT
);
CREATE INDEX IF NOT EXISTS idx_persistence_queue_status_created ON persistence_queue(status, created_at);
CREATE INDEX IF NOT EXISTS idx_persistence_queue_status_updated ON persistence_queue(status, updated_at);
CREATE TRIGGER IF NOT EXISTS update_queue_timestamp
AFTER UPDATE ON persistence_queue
BEGIN
    UPDATE persistence_queue SET updated_at = CURRENT_TIMESTAMP WHERE id = NEW.id;
END;
-- <<< durable command queue
