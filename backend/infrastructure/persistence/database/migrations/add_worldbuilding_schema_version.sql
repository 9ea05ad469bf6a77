-- Worldbuilding tables from before the format version (see
-- add_worldbuilding_dimensions.sql).
ALTER TABLE worldbuilding ADD COLUMN schema_version INTEGER NOT NULL DEFAULT 1;
