-- Provider database for MySQL / MariaDB: functions.
-- The relay loads its routes with
--   SELECT * FROM Service WHERE EnableRoute > 0 ORDER BY len(spnumber) DESC
-- for every database type. len() is not built into this engine, so it is
-- provided here with the meaning it has where it is built in: the number of
-- characters without trailing blanks, NULL for NULL.
SET NAMES utf8mb4;

DROP FUNCTION IF EXISTS len;

DELIMITER //
CREATE FUNCTION len(s TEXT CHARACTER SET utf8mb4) RETURNS INT
  DETERMINISTIC NO SQL
  RETURN CHAR_LENGTH(TRIM(TRAILING ' ' FROM s))
//
DELIMITER ;
