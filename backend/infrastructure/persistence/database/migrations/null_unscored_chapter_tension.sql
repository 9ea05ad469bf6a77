-- A chapter that was never scored keeps null tension dimensions, so that the
-- tension curve can tell it from one scored at 50. Older databases give the
-- three columns a default of 50.0, and SQLite cannot change a column default
-- in place: this trigger clears the defaults of every row inserted with all
-- four values at 50.0, whichever path inserts it. Existing rows are left as
-- they are. Scoring writes by UPDATE, so scored values are never cleared.
CREATE TRIGGER IF NOT EXISTS chapters_unscored_tension_on_insert AFTER INSERT ON chapters
WHEN NEW.tension_score IS 50.0 AND NEW.plot_tension IS 50.0 AND NEW.emotional_tension IS 50.0
     AND NEW.pacing_tension IS 50.0
BEGIN
    UPDATE chapters SET plot_tension = NULL, emotional_tension = NULL, pacing_tension = NULL WHERE id = NEW.id;
END;
