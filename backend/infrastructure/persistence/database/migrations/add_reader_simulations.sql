-- Results of the simulated-reader analysis, several per chapter.
CREATE TABLE IF NOT EXISTS reader_simulations (
    id TEXT PRIMARY KEY,
    novel_id TEXT NOT NULL REFERENCES novels(id) ON DELETE CASCADE,
    chapter_number INTEGER NOT NULL,
    overall_readability REAL DEFAULT 0.0,
    chapter_hook_strength TEXT DEFAULT '',
    pacing_verdict TEXT DEFAULT '',
    avg_suspense_retention REAL DEFAULT 0.0,
    avg_thrill_score REAL DEFAULT 0.0,
    avg_churn_risk REAL DEFAULT 0.0,
    avg_emotional_resonance REAL DEFAULT 0.0,
    feedbacks_json TEXT DEFAULT '[]',
    created_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_reader_simulations_chapter ON reader_simulations(novel_id, chapter_number, created_at);
