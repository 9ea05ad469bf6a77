-- One version number per (key, scope level, context key) and one current row.
-- Writers that read the next version outside their transaction could leave
-- two rows with one number: such chains are renumbered 1..n in version, then
-- insertion order, and only the newest row of a chain stays current. Nothing
-- is deleted.
UPDATE variable_values
   SET version_number = renumbered.position
  FROM (SELECT rowid AS row_id,
               ROW_NUMBER() OVER (PARTITION BY variable_key, scope_level, scope_key
                                  ORDER BY version_number, rowid) AS position
          FROM variable_values
         WHERE (variable_key, scope_level, scope_key) IN (
                   SELECT variable_key, scope_level, scope_key FROM variable_values
                    GROUP BY variable_key, scope_level, scope_key, version_number
                   HAVING COUNT(*) > 1)) AS renumbered
 WHERE variable_values.rowid = renumbered.row_id;

UPDATE variable_values
   SET is_current = 0
 WHERE is_current = 1
   AND EXISTS (SELECT 1 FROM variable_values AS newer
                WHERE newer.variable_key = variable_values.variable_key
                  AND newer.scope_level = variable_values.scope_level
                  AND newer.scope_key = variable_values.scope_key
                  AND newer.is_current = 1
                  AND newer.version_number > variable_values.version_number);

CREATE UNIQUE INDEX IF NOT EXISTS ux_variable_values_version
    ON variable_values(variable_key, scope_level, scope_key, version_number);
