-- Runs after the column additions, so older triples tables have the columns.
CREATE INDEX IF NOT EXISTS idx_triples_subject_entity ON triples(novel_id, subject_entity_id);
CREATE INDEX IF NOT EXISTS idx_triples_object_entity ON triples(novel_id, object_entity_id);
