-- Provider database for Microsoft SQL Server: stored procedures (2016 SP1
-- or later for CREATE OR ALTER and THROW). Each one either stores what it
-- was given or raises an error: the callers count an error-free call as
-- stored. A call repeated because its answer was lost (the commit went
-- through, the connection did not) stores nothing again: an MO is known by
-- its MsgId and number, a report by its MsgId, Stat and number, an outcome by
-- its SubmitID and MsgId (an outcome without a MsgId, a segment that was not
-- sent, is always stored: the segments of a split MT share it). Text parameters are wide so that an over-long value reaches its
-- column and is refused there (a parameter of the column's width would cut
-- it silently).
SET ANSI_NULLS ON;
SET QUOTED_IDENTIFIER ON;
GO

-- Marks a polled row as sent. When the gateway's answer was recorded first
-- (the row already moved to SubmitLog), its outcome rows take the values.
CREATE OR ALTER PROCEDURE dbo.uspUpdateSubmitState @Id INT, @MsgFmt INT, @SMSCount INT
AS
BEGIN
  SET NOCOUNT ON;
  SET XACT_ABORT ON;
  IF @Id IS NULL THROW 50001, N'uspUpdateSubmitState: Id is NULL', 1;
  BEGIN TRANSACTION;
  UPDATE dbo.Submit
     SET SubmitState = 1, MsgFmt = @MsgFmt, SMSCount = @SMSCount, SendTime = SYSDATETIME()
   WHERE SubmitID = @Id;
  IF @@ROWCOUNT = 0
  BEGIN
    UPDATE dbo.SubmitLog
       SET MsgFmt = @MsgFmt, SMSCount = @SMSCount, SendTime = COALESCE(SendTime, SYSDATETIME())
     WHERE SubmitID = @Id;
    IF @@ROWCOUNT = 0
    BEGIN
      ROLLBACK TRANSACTION;
      DECLARE @msg NVARCHAR(200) = CONCAT(N'uspUpdateSubmitState: no Submit row with SubmitID ', @Id);
      THROW 50002, @msg, 1;
    END
  END
  COMMIT TRANSACTION;
END
GO

-- Records one submit's outcome and removes its row from Submit in one
-- transaction; an outcome whose row has already gone (a later segment of a
-- split MT) is recorded too, with the MT's columns of its first outcome,
-- unless that SubmitID and MsgId are logged already.
CREATE OR ALTER PROCEDURE dbo.uspMoveSubmitToLog @SubmitID INT, @MsgId NVARCHAR(4000), @SubmitResult INT
AS
BEGIN
  SET NOCOUNT ON;
  SET XACT_ABORT ON;
  IF @SubmitID IS NULL OR @SubmitResult IS NULL
    THROW 50011, N'uspMoveSubmitToLog: SubmitID and SubmitResult are required', 1;
  BEGIN TRANSACTION;
  DELETE FROM dbo.Submit
  OUTPUT deleted.SubmitID, COALESCE(@MsgId, N''), @SubmitResult, deleted.Mobile, deleted.Msg, deleted.SrcId,
         deleted.ServiceId, deleted.FeeType, deleted.FeeCode, deleted.LinkId, deleted.PushURL, deleted.ISWappush,
         deleted.MsgFmt, deleted.SMSCount, deleted.CreateTime, deleted.SendTime
    INTO dbo.SubmitLog (SubmitID, MsgId, SubmitResult, Mobile, Msg, SrcId, ServiceId, FeeType, FeeCode, LinkId,
                        PushURL, ISWappush, MsgFmt, SMSCount, CreateTime, SendTime)
  WHERE SubmitID = @SubmitID;
  IF @@ROWCOUNT = 0
  BEGIN
    IF COALESCE(@MsgId, N'') <> N'' AND EXISTS (SELECT 1 FROM dbo.SubmitLog WITH (UPDLOCK, HOLDLOCK)
                                                 WHERE SubmitID = @SubmitID AND MsgId = @MsgId)
    BEGIN
      COMMIT TRANSACTION;  -- stored already
      RETURN;
    END
    INSERT INTO dbo.SubmitLog (SubmitID, MsgId, SubmitResult, Mobile, Msg, SrcId, ServiceId, FeeType, FeeCode,
                               LinkId, PushURL, ISWappush, MsgFmt, SMSCount, CreateTime, SendTime)
    SELECT TOP (1) @SubmitID, COALESCE(@MsgId, N''), @SubmitResult, Mobile, Msg, SrcId, ServiceId, FeeType, FeeCode,
           LinkId, PushURL, ISWappush, MsgFmt, SMSCount, CreateTime, SendTime
      FROM dbo.SubmitLog WITH (UPDLOCK, HOLDLOCK)
     WHERE SubmitID = @SubmitID
     ORDER BY LogID;
    IF @@ROWCOUNT = 0
      INSERT INTO dbo.SubmitLog (SubmitID, MsgId, SubmitResult)
      VALUES (@SubmitID, COALESCE(@MsgId, N''), @SubmitResult);
  END
  COMMIT TRANSACTION;
END
GO

-- Stores one MO with the outcome of its HTTP forwarding, once.
CREATE OR ALTER PROCEDURE dbo.uspAddDeliver
  @Mobile NVARCHAR(4000), @Msg NVARCHAR(MAX), @SPNumber NVARCHAR(4000), @LinkId NVARCHAR(4000),
  @MsgId NVARCHAR(4000), @ResponseCode INT, @ResponseInfo NVARCHAR(MAX), @ReplyBody NVARCHAR(MAX),
  @ServiceId INT, @PKTotal INT, @ServiceCode NVARCHAR(4000)
AS
BEGIN
  SET NOCOUNT ON;
  SET XACT_ABORT ON;
  IF @Mobile IS NULL OR @Msg IS NULL OR @SPNumber IS NULL
    THROW 50021, N'uspAddDeliver: Mobile, Msg and SPNumber are required', 1;
  BEGIN TRANSACTION;
  -- A range lock: a second call for the same MO waits for the first.
  IF COALESCE(@MsgId, N'') <> N'' AND EXISTS (SELECT 1 FROM dbo.DeliverLog WITH (UPDLOCK, HOLDLOCK)
                                               WHERE Mobile = @Mobile AND MsgId = @MsgId)
  BEGIN
    COMMIT TRANSACTION;  -- stored already
    RETURN;
  END
  INSERT INTO dbo.DeliverLog (Mobile, Msg, SPNumber, LinkId, MsgId, ResponseCode, ResponseInfo, ReplyBody,
                              ServiceId, PKTotal, ServiceCode)
  VALUES (@Mobile, @Msg, @SPNumber, COALESCE(@LinkId, N''), COALESCE(@MsgId, N''), COALESCE(@ResponseCode, 0),
          @ResponseInfo, @ReplyBody, COALESCE(@ServiceId, 0), COALESCE(@PKTotal, 1), COALESCE(@ServiceCode, N''));
  IF @@ROWCOUNT <> 1 THROW 50022, N'uspAddDeliver: MO not stored', 1;
  COMMIT TRANSACTION;
END
GO

-- Stores one status report (SubmitState is the report's Stat), once.
CREATE OR ALTER PROCEDURE dbo.uspAddStatusReport
  @MsgId NVARCHAR(4000), @SubmitState NVARCHAR(4000), @Mobile NVARCHAR(4000),
  @SubmitTime NVARCHAR(4000), @DoneTime NVARCHAR(4000)
AS
BEGIN
  SET NOCOUNT ON;
  SET XACT_ABORT ON;
  IF @MsgId IS NULL OR @SubmitState IS NULL OR @Mobile IS NULL OR @SubmitTime IS NULL OR @DoneTime IS NULL
    THROW 50031, N'uspAddStatusReport: every parameter is required', 1;
  BEGIN TRANSACTION;
  IF @MsgId <> N'' AND EXISTS (SELECT 1 FROM dbo.StatusReportLog WITH (UPDLOCK, HOLDLOCK)
                                WHERE MsgId = @MsgId AND SubmitState = @SubmitState COLLATE Latin1_General_BIN2
                                  AND Mobile = @Mobile)
  BEGIN
    COMMIT TRANSACTION;  -- stored already
    RETURN;
  END
  INSERT INTO dbo.StatusReportLog (MsgId, SubmitState, Mobile, SubmitTime, DoneTime)
  VALUES (@MsgId, @SubmitState, @Mobile, @SubmitTime, @DoneTime);
  IF @@ROWCOUNT <> 1 THROW 50032, N'uspAddStatusReport: report not stored', 1;
  COMMIT TRANSACTION;
END
GO

-- Queues one MT for the relay: a Submit row with SubmitState 0, no WAP push.
CREATE OR ALTER PROCEDURE dbo.uspAddSubmit
  @Mobile NVARCHAR(4000), @Msg NVARCHAR(MAX), @SrcId NVARCHAR(4000), @ServiceId NVARCHAR(4000),
  @FeeType NVARCHAR(4000), @FeeValue NVARCHAR(4000), @LinkId NVARCHAR(4000)
AS
BEGIN
  SET NOCOUNT ON;
  SET XACT_ABORT ON;
  INSERT INTO dbo.Submit (Mobile, Msg, SrcId, ServiceId, FeeType, FeeCode, LinkId, ISWappush, SubmitState)
  VALUES (@Mobile, @Msg, @SrcId, @ServiceId, @FeeType, @FeeValue, @LinkId, 0, 0);
  IF @@ROWCOUNT <> 1 THROW 50041, N'uspAddSubmit: MT not stored', 1;
END
GO
