-- Provider database for Oracle: stored procedures. Each one either stores
-- what it was given or raises an error (the callers count an error-free call
-- as stored). A call that raises is rolled back as a whole by the database;
-- the procedures leave committing to the caller (autocommit over ODBC).
-- A value too long for its column is refused (ORA-12899). A call repeated
-- because its answer was lost (the commit went through, the connection did
-- not) stores nothing again: an MO is known by its MsgId and number, a report
-- by its MsgId, Stat and number, an outcome by its SubmitID and MsgId (an
-- outcome without a MsgId, a segment that was not sent, is always stored:
-- the segments of a split MT share it). The relay makes these calls one at a
-- time; two sessions storing the same record at once are not kept apart.

-- Marks a polled row as sent; when the gateway's answer was recorded first
-- (the row already in SubmitLog), its outcome rows take the values.
CREATE OR REPLACE PROCEDURE uspUpdateSubmitState(p_Id IN NUMBER, p_MsgFmt IN NUMBER, p_SMSCount IN NUMBER) AS
BEGIN
  IF p_Id IS NULL THEN
    RAISE_APPLICATION_ERROR(-20001, 'uspUpdateSubmitState: Id is NULL');
  END IF;
  UPDATE "Submit"
     SET "SubmitState" = 1, "MsgFmt" = p_MsgFmt, "SMSCount" = p_SMSCount, "SendTime" = SYSTIMESTAMP
   WHERE "SubmitID" = p_Id;
  IF SQL%ROWCOUNT = 0 THEN
    UPDATE SubmitLog
       SET MsgFmt = p_MsgFmt, SMSCount = p_SMSCount, SendTime = NVL(SendTime, SYSTIMESTAMP)
     WHERE SubmitID = p_Id;
    IF SQL%ROWCOUNT = 0 THEN
      RAISE_APPLICATION_ERROR(-20002, 'uspUpdateSubmitState: no Submit row with SubmitID ' || p_Id);
    END IF;
  END IF;
END;
/

-- Records one submit's outcome and removes its row from Submit (one call,
-- so both or neither); an outcome whose row has already gone (a later
-- segment of a split MT) is recorded too, with its first outcome's columns.
CREATE OR REPLACE PROCEDURE uspMoveSubmitToLog(p_SubmitID IN NUMBER, p_MsgId IN NVARCHAR2, p_SubmitResult IN NUMBER) AS
  v_id    NUMBER;
  v_first NUMBER;
  v_found BOOLEAN;
  v_n     NUMBER;
BEGIN
  IF p_SubmitID IS NULL OR p_SubmitResult IS NULL THEN
    RAISE_APPLICATION_ERROR(-20011, 'uspMoveSubmitToLog: SubmitID and SubmitResult are required');
  END IF;
  BEGIN
    SELECT "SubmitID" INTO v_id FROM "Submit" WHERE "SubmitID" = p_SubmitID FOR UPDATE;
    v_found := TRUE;
  EXCEPTION
    WHEN NO_DATA_FOUND THEN v_found := FALSE;
  END;
  IF v_found THEN
    INSERT INTO SubmitLog (SubmitID, MsgId, SubmitResult, Mobile, Msg, SrcId, ServiceId, FeeType, FeeCode, LinkId,
                           PushURL, ISWappush, MsgFmt, SMSCount, CreateTime, SendTime)
    SELECT "SubmitID", p_MsgId, p_SubmitResult, "Mobile", "Msg", "SrcId", "ServiceId", "FeeType", "FeeCode",
           "LinkId", "PushURL", "ISWappush", "MsgFmt", "SMSCount", "CreateTime", "SendTime"
      FROM "Submit" WHERE "SubmitID" = p_SubmitID;
    IF SQL%ROWCOUNT <> 1 THEN
      RAISE_APPLICATION_ERROR(-20012, 'uspMoveSubmitToLog: outcome not stored');
    END IF;
    DELETE FROM "Submit" WHERE "SubmitID" = p_SubmitID;
  ELSE
    IF p_MsgId IS NOT NULL THEN
      SELECT COUNT(*) INTO v_n FROM SubmitLog WHERE SubmitID = p_SubmitID AND MsgId = p_MsgId;
      IF v_n > 0 THEN
        RETURN;  -- stored already
      END IF;
    END IF;
    SELECT MIN(LogID) INTO v_first FROM SubmitLog WHERE SubmitID = p_SubmitID;
    IF v_first IS NULL THEN
      INSERT INTO SubmitLog (SubmitID, MsgId, SubmitResult) VALUES (p_SubmitID, p_MsgId, p_SubmitResult);
    ELSE
      INSERT INTO SubmitLog (SubmitID, MsgId, SubmitResult, Mobile, Msg, SrcId, ServiceId, FeeType, FeeCode,
                             LinkId, PushURL, ISWappush, MsgFmt, SMSCount, CreateTime, SendTime)
      SELECT p_SubmitID, p_MsgId, p_SubmitResult, Mobile, Msg, SrcId, ServiceId, FeeType, FeeCode, LinkId,
             PushURL, ISWappush, MsgFmt, SMSCount, CreateTime, SendTime
        FROM SubmitLog WHERE LogID = v_first;
    END IF;
    IF SQL%ROWCOUNT <> 1 THEN
      RAISE_APPLICATION_ERROR(-20012, 'uspMoveSubmitToLog: outcome not stored');
    END IF;
  END IF;
END;
/

-- Stores one MO with the outcome of its HTTP forwarding, once.
CREATE OR REPLACE PROCEDURE uspAddDeliver(
  p_Mobile IN NVARCHAR2, p_Msg IN NCLOB, p_SPNumber IN NVARCHAR2, p_LinkId IN NVARCHAR2, p_MsgId IN NVARCHAR2,
  p_ResponseCode IN NUMBER, p_ResponseInfo IN NCLOB, p_ReplyBody IN NCLOB, p_ServiceId IN NUMBER,
  p_PKTotal IN NUMBER, p_ServiceCode IN NVARCHAR2) AS
  v_n NUMBER := 0;
BEGIN
  IF p_Mobile IS NULL OR p_SPNumber IS NULL THEN
    RAISE_APPLICATION_ERROR(-20021, 'uspAddDeliver: Mobile and SPNumber are required');
  END IF;
  IF p_MsgId IS NOT NULL THEN
    SELECT COUNT(*) INTO v_n FROM DeliverLog WHERE Mobile = p_Mobile AND MsgId = p_MsgId;
    IF v_n > 0 THEN
      RETURN;  -- stored already
    END IF;
  END IF;
  INSERT INTO DeliverLog (Mobile, Msg, SPNumber, LinkId, MsgId, ResponseCode, ResponseInfo, ReplyBody,
                          ServiceId, PKTotal, ServiceCode)
  VALUES (p_Mobile, p_Msg, p_SPNumber, p_LinkId, p_MsgId, NVL(p_ResponseCode, 0), p_ResponseInfo, p_ReplyBody,
          NVL(p_ServiceId, 0), NVL(p_PKTotal, 1), p_ServiceCode);
  IF SQL%ROWCOUNT <> 1 THEN
    RAISE_APPLICATION_ERROR(-20022, 'uspAddDeliver: MO not stored');
  END IF;
END;
/

-- Stores one status report (SubmitState is the report's Stat), once.
CREATE OR REPLACE PROCEDURE uspAddStatusReport(
  p_MsgId IN NVARCHAR2, p_SubmitState IN NVARCHAR2, p_Mobile IN NVARCHAR2,
  p_SubmitTime IN NVARCHAR2, p_DoneTime IN NVARCHAR2) AS
  v_n NUMBER;
BEGIN
  IF p_MsgId IS NULL OR p_SubmitState IS NULL OR p_Mobile IS NULL THEN
    RAISE_APPLICATION_ERROR(-20031, 'uspAddStatusReport: MsgId, SubmitState and Mobile are required');
  END IF;
  SELECT COUNT(*) INTO v_n FROM StatusReportLog
   WHERE MsgId = p_MsgId AND SubmitState = p_SubmitState AND Mobile = p_Mobile;
  IF v_n > 0 THEN
    RETURN;  -- stored already
  END IF;
  INSERT INTO StatusReportLog (MsgId, SubmitState, Mobile, SubmitTime, DoneTime)
  VALUES (p_MsgId, p_SubmitState, p_Mobile, p_SubmitTime, p_DoneTime);
  IF SQL%ROWCOUNT <> 1 THEN
    RAISE_APPLICATION_ERROR(-20032, 'uspAddStatusReport: report not stored');
  END IF;
END;
/

-- Queues one MT for the relay: a Submit row with SubmitState 0, no WAP push.
CREATE OR REPLACE PROCEDURE uspAddSubmit(
  p_Mobile IN NVARCHAR2, p_Msg IN NCLOB, p_SrcId IN NVARCHAR2, p_ServiceId IN NVARCHAR2,
  p_FeeType IN NVARCHAR2, p_FeeValue IN NVARCHAR2, p_LinkId IN NVARCHAR2) AS
BEGIN
  INSERT INTO "Submit" ("Mobile", "Msg", "SrcId", "ServiceId", "FeeType", "FeeCode", "LinkId", "ISWappush",
                        "SubmitState")
  VALUES (p_Mobile, p_Msg, p_SrcId, p_ServiceId, p_FeeType, p_FeeValue, p_LinkId, 0, 0);
  IF SQL%ROWCOUNT <> 1 THEN
    RAISE_APPLICATION_ERROR(-20041, 'uspAddSubmit: MT not stored');
  END IF;
END;
/
