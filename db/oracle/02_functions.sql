-- Provider database for Oracle: functions.
-- The relay loads its routes with
--   SELECT * FROM Service WHERE EnableRoute > 0 ORDER BY len(spnumber) DESC
-- for every database type; len() is not built into Oracle, so it is given
-- here the meaning it has where it is: characters without trailing blanks.

CREATE OR REPLACE FUNCTION len(s IN NVARCHAR2) RETURN NUMBER DETERMINISTIC IS
BEGIN
  IF s IS NULL THEN
    RETURN NULL;
  END IF;
  RETURN NVL(LENGTH(RTRIM(s, ' ')), 0);
END;
/
