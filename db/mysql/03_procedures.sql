-- Provider database for MySQL / MariaDB: stored procedures.
-- Called with positional input parameters. Each one either stores what it
-- was given or raises an error: the callers count an error-free call as
-- stored. A call repeated because its answer was lost (the commit went
-- through, the connection did not) stores nothing again: an MO is known by
-- its MsgId and number, a report by its MsgId, Stat and number, an outcome by
-- its SubmitID and MsgId (an outcome without a MsgId, a segment that was not
-- sent, is always stored: the segments of a split MT share it). Strict mode is fixed here so that a value too long for its
-- parameter or column is refused rather than cut, whatever the server's
-- default mode is (a routine keeps the mode it was created with).
-- Every text parameter names its character set and collation, those of the
-- tables' columns: a parameter declared without them takes the database's
-- default collation, which depends on how and where the database was made
-- (utf8mb4_general_ci, utf8mb4_unicode_ci, utf8mb4_0900_ai_ci, ...), and a
-- repeat check comparing it with a column would then be refused ("Illegal
-- mix of collations") on every call.
SET NAMES utf8mb4;
SET SESSION sql_mode = 'STRICT_ALL_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_ENGINE_SUBSTITUTION';

DROP PROCEDURE IF EXISTS uspUpdateSubmitState;
DROP PROCEDURE IF EXISTS uspMoveSubmitToLog;
DROP PROCEDURE IF EXISTS uspAddDeliver;
DROP PROCEDURE IF EXISTS uspAddStatusReport;
DROP PROCEDURE IF EXISTS uspAddSubmit;

DELIMITER //

-- Marks a polled row as handed to the gateway, so it is never polled again.
-- The gateway's answer can be recorded (and the row moved to SubmitLog)
-- before the relay gets round to marking it; then the row's outcome rows
-- take the format and segment count. An Id found in neither table is an error.
CREATE PROCEDURE uspUpdateSubmitState(IN p_Id INT, IN p_MsgFmt INT, IN p_SMSCount INT)
BEGIN
  DECLARE v_n INT DEFAULT 0;
  DECLARE v_err VARCHAR(128);
  DECLARE EXIT HANDLER FOR SQLEXCEPTION BEGIN ROLLBACK; RESIGNAL; END;

  IF p_Id IS NULL THEN
    SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'uspUpdateSubmitState: Id is NULL';
  END IF;

  SET TRANSACTION ISOLATION LEVEL READ COMMITTED;
  START TRANSACTION;
  SELECT COUNT(*) INTO v_n FROM Submit WHERE SubmitID = p_Id FOR UPDATE;
  IF v_n > 0 THEN
    UPDATE Submit
       SET SubmitState = 1, MsgFmt = p_MsgFmt, SMSCount = p_SMSCount, SendTime = NOW(3)
     WHERE SubmitID = p_Id;
  ELSE
    SELECT COUNT(*) INTO v_n FROM SubmitLog WHERE SubmitID = p_Id FOR UPDATE;
    IF v_n = 0 THEN
      SET v_err = CONCAT('uspUpdateSubmitState: no Submit row with SubmitID ', p_Id);
      SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = v_err;
    END IF;
    UPDATE SubmitLog
       SET MsgFmt = p_MsgFmt, SMSCount = p_SMSCount, SendTime = IFNULL(SendTime, NOW(3))
     WHERE SubmitID = p_Id;
  END IF;
  COMMIT;
END //

-- Records the outcome of one submit and removes its row from Submit, in one
-- transaction. An outcome whose row has already left Submit (a later segment
-- of a split MT, or a second answer) is recorded too, with the MT's columns
-- of its first outcome, unless that SubmitID and MsgId are logged already.
CREATE PROCEDURE uspMoveSubmitToLog(
  IN p_SubmitID INT,
  IN p_MsgId VARCHAR(20) CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci,
  IN p_SubmitResult INT)
body: BEGIN
  DECLARE v_n INT DEFAULT 0;
  DECLARE v_first BIGINT DEFAULT NULL;
  DECLARE v_rows INT DEFAULT 0;
  DECLARE EXIT HANDLER FOR SQLEXCEPTION BEGIN ROLLBACK; RESIGNAL; END;

  IF p_SubmitID IS NULL OR p_SubmitResult IS NULL THEN
    SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'uspMoveSubmitToLog: SubmitID and SubmitResult are required';
  END IF;

  SET TRANSACTION ISOLATION LEVEL READ COMMITTED;
  START TRANSACTION;
  SELECT COUNT(*) INTO v_n FROM Submit WHERE SubmitID = p_SubmitID FOR UPDATE;
  IF v_n > 0 THEN
    INSERT INTO SubmitLog (SubmitID, MsgId, SubmitResult, Mobile, Msg, SrcId, ServiceId, FeeType,
                           FeeCode, LinkId, PushURL, ISWappush, MsgFmt, SMSCount, CreateTime, SendTime)
    SELECT SubmitID, IFNULL(p_MsgId, ''), p_SubmitResult, Mobile, Msg, SrcId, ServiceId, FeeType,
           FeeCode, LinkId, PushURL, ISWappush, MsgFmt, SMSCount, CreateTime, SendTime
      FROM Submit WHERE SubmitID = p_SubmitID;
    SET v_rows = ROW_COUNT();
    IF v_rows <> 1 THEN
      SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'uspMoveSubmitToLog: outcome not stored';
    END IF;
    DELETE FROM Submit WHERE SubmitID = p_SubmitID;
  ELSE
    SELECT MIN(LogID) INTO v_first FROM SubmitLog WHERE SubmitID = p_SubmitID FOR UPDATE;
    IF IFNULL(p_MsgId, '') <> '' THEN
      SELECT COUNT(*) INTO v_n FROM SubmitLog WHERE SubmitID = p_SubmitID AND MsgId = p_MsgId;
      IF v_n > 0 THEN
        COMMIT;  -- stored already
        LEAVE body;
      END IF;
    END IF;
    IF v_first IS NULL THEN
      INSERT INTO SubmitLog (SubmitID, MsgId, SubmitResult)
      VALUES (p_SubmitID, IFNULL(p_MsgId, ''), p_SubmitResult);
    ELSE
      INSERT INTO SubmitLog (SubmitID, MsgId, SubmitResult, Mobile, Msg, SrcId, ServiceId, FeeType,
                             FeeCode, LinkId, PushURL, ISWappush, MsgFmt, SMSCount, CreateTime, SendTime)
      SELECT p_SubmitID, IFNULL(p_MsgId, ''), p_SubmitResult, Mobile, Msg, SrcId, ServiceId, FeeType,
             FeeCode, LinkId, PushURL, ISWappush, MsgFmt, SMSCount, CreateTime, SendTime
        FROM SubmitLog WHERE LogID = v_first;
    END IF;
    SET v_rows = ROW_COUNT();
    IF v_rows <> 1 THEN
      SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'uspMoveSubmitToLog: outcome not stored';
    END IF;
  END IF;
  COMMIT;
END //

-- Stores one MO with the outcome of its HTTP forwarding, once.
CREATE PROCEDURE uspAddDeliver(
  IN p_Mobile VARCHAR(32) CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci,
  IN p_Msg MEDIUMTEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci,
  IN p_SPNumber VARCHAR(21) CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci,
  IN p_LinkId VARCHAR(20) CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci,
  IN p_MsgId VARCHAR(20) CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci,
  IN p_ResponseCode INT,
  IN p_ResponseInfo TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci,
  IN p_ReplyBody MEDIUMTEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci,
  IN p_ServiceId INT,
  IN p_PKTotal INT,
  IN p_ServiceCode VARCHAR(10) CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci)
body: BEGIN
  DECLARE v_rows INT DEFAULT 0;
  DECLARE v_n INT DEFAULT 0;
  DECLARE EXIT HANDLER FOR SQLEXCEPTION BEGIN ROLLBACK; RESIGNAL; END;
  IF p_Mobile IS NULL OR p_Msg IS NULL OR p_SPNumber IS NULL THEN
    SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'uspAddDeliver: Mobile, Msg and SPNumber are required';
  END IF;
  START TRANSACTION;
  IF IFNULL(p_MsgId, '') <> '' THEN
    -- A locking read: a second call for the same MO waits for the first.
    SELECT COUNT(*) INTO v_n FROM DeliverLog WHERE Mobile = p_Mobile AND MsgId = p_MsgId FOR UPDATE;
  END IF;
  IF v_n > 0 THEN
    COMMIT;  -- stored already
    LEAVE body;
  END IF;
  INSERT INTO DeliverLog (Mobile, Msg, SPNumber, LinkId, MsgId, ResponseCode, ResponseInfo, ReplyBody,
                          ServiceId, PKTotal, ServiceCode)
  VALUES (p_Mobile, p_Msg, p_SPNumber, IFNULL(p_LinkId, ''), IFNULL(p_MsgId, ''),
          IFNULL(p_ResponseCode, 0), p_ResponseInfo, p_ReplyBody, IFNULL(p_ServiceId, 0),
          IFNULL(p_PKTotal, 1), IFNULL(p_ServiceCode, ''));
  SET v_rows = ROW_COUNT();
  IF v_rows <> 1 THEN
    SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'uspAddDeliver: MO not stored';
  END IF;
  COMMIT;
END //

-- Stores one status report (SubmitState is the report's Stat), once.
CREATE PROCEDURE uspAddStatusReport(
  IN p_MsgId VARCHAR(20) CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci,
  IN p_SubmitState VARCHAR(7) CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci,
  IN p_Mobile VARCHAR(32) CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci,
  IN p_SubmitTime VARCHAR(10) CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci,
  IN p_DoneTime VARCHAR(10) CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci)
body: BEGIN
  DECLARE v_rows INT DEFAULT 0;
  DECLARE v_n INT DEFAULT 0;
  DECLARE EXIT HANDLER FOR SQLEXCEPTION BEGIN ROLLBACK; RESIGNAL; END;
  IF p_MsgId IS NULL OR p_SubmitState IS NULL OR p_Mobile IS NULL
     OR p_SubmitTime IS NULL OR p_DoneTime IS NULL THEN
    SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'uspAddStatusReport: every parameter is required';
  END IF;
  START TRANSACTION;
  IF p_MsgId <> '' THEN
    SELECT COUNT(*) INTO v_n FROM StatusReportLog
     WHERE MsgId = p_MsgId AND SubmitState = p_SubmitState COLLATE utf8mb4_bin AND Mobile = p_Mobile FOR UPDATE;
  END IF;
  IF v_n > 0 THEN
    COMMIT;  -- stored already
    LEAVE body;
  END IF;
  INSERT INTO StatusReportLog (MsgId, SubmitState, Mobile, SubmitTime, DoneTime)
  VALUES (p_MsgId, p_SubmitState, p_Mobile, p_SubmitTime, p_DoneTime);
  SET v_rows = ROW_COUNT();
  IF v_rows <> 1 THEN
    SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'uspAddStatusReport: report not stored';
  END IF;
  COMMIT;
END //

-- Queues one MT for the relay: a Submit row with SubmitState 0, no WAP push.
CREATE PROCEDURE uspAddSubmit(
  IN p_Mobile VARCHAR(32) CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci,
  IN p_Msg TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci,
  IN p_SrcId VARCHAR(21) CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci,
  IN p_ServiceId VARCHAR(10) CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci,
  IN p_FeeType VARCHAR(2) CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci,
  IN p_FeeValue VARCHAR(6) CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci,
  IN p_LinkId VARCHAR(20) CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci)
BEGIN
  DECLARE v_rows INT DEFAULT 0;
  INSERT INTO Submit (Mobile, Msg, SrcId, ServiceId, FeeType, FeeCode, LinkId, ISWappush, SubmitState)
  VALUES (p_Mobile, p_Msg, p_SrcId, p_ServiceId, p_FeeType, p_FeeValue, p_LinkId, b'0', 0);
  SET v_rows = ROW_COUNT();
  IF v_rows <> 1 THEN
    SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'uspAddSubmit: MT not stored';
  END IF;
END //

DELIMITER ;
