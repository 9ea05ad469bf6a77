-- Worldbuilding tables from before the dimension document. A table created by
-- the schema script has the column already; the runner records that as done.
ALTER TABLE worldbuilding ADD COLUMN dimensions TEXT NOT NULL DEFAULT '{}';
