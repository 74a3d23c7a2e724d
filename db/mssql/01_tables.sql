-- Provider database for Microsoft SQL Server: tables.
-- Run with sqlcmd (batches end with GO) in the provider's database.
-- NVARCHAR throughout, so any Chinese text round-trips unchanged.
SET ANSI_NULLS ON;
SET QUOTED_IDENTIFIER ON;
GO

-- One row per outgoing message (MT). The relay polls rows with SubmitState 0,
-- marks them 1 through uspUpdateSubmitState and moves them to SubmitLog
-- through uspMoveSubmitToLog once the gateway has answered.
IF OBJECT_ID(N'dbo.Submit', N'U') IS NULL
CREATE TABLE dbo.Submit (
  SubmitID     INT IDENTITY(1,1) NOT NULL CONSTRAINT PK_Submit PRIMARY KEY,
  Mobile       NVARCHAR(32)  NULL,   -- 21 characters are sent over CMPP 2.0
  Msg          NVARCHAR(MAX) NULL,
  SrcId        NVARCHAR(21)  NULL,   -- empty: the relay's SPID
  ServiceId    NVARCHAR(10)  NULL,
  FeeType      NVARCHAR(2)   NULL,
  FeeCode      NVARCHAR(6)   NULL,
  LinkId       NVARCHAR(20)  NULL,
  PushURL      NVARCHAR(259) NULL,   -- WAP push address without scheme
  ISWappush    BIT           NOT NULL CONSTRAINT DF_Submit_ISWappush DEFAULT 0,
  SubmitState  INT           NOT NULL CONSTRAINT DF_Submit_SubmitState DEFAULT 0,  -- 0 waiting, 1 sent
  MsgFmt       INT           NULL,
  SMSCount     INT           NULL,
  CreateTime   DATETIME2(3)  NOT NULL CONSTRAINT DF_Submit_CreateTime DEFAULT SYSDATETIME(),
  SendTime     DATETIME2(3)  NULL
);
GO
IF NOT EXISTS (SELECT 1 FROM sys.indexes WHERE name = N'IX_Submit_State')
  CREATE INDEX IX_Submit_State ON dbo.Submit (SubmitState, SubmitID);
GO

-- Routes for MO forwarding: rows with EnableRoute > 0, longest SPNumber first
-- (the relay's ORDER BY len(spnumber) uses the built-in LEN).
IF OBJECT_ID(N'dbo.Service', N'U') IS NULL
CREATE TABLE dbo.Service (
  ServiceID     INT IDENTITY(1,1) NOT NULL CONSTRAINT PK_Service PRIMARY KEY,
  ServiceCode   NVARCHAR(50)  NULL,
  FeeType       NVARCHAR(50)  NULL,
  FeeCode       NVARCHAR(50)  NULL,
  SPNumber      NVARCHAR(50)  NULL,
  PostInterface NVARCHAR(259) NULL,
  EnableRoute   INT           NOT NULL CONSTRAINT DF_Service_EnableRoute DEFAULT 1
);
GO

-- Outcome of each submit (one row per answer or failed send).
IF OBJECT_ID(N'dbo.SubmitLog', N'U') IS NULL
CREATE TABLE dbo.SubmitLog (
  LogID        BIGINT IDENTITY(1,1) NOT NULL CONSTRAINT PK_SubmitLog PRIMARY KEY,
  SubmitID     INT           NOT NULL,
  MsgId        NVARCHAR(20)  NOT NULL CONSTRAINT DF_SubmitLog_MsgId DEFAULT N'',
  SubmitResult INT           NOT NULL,
  Mobile       NVARCHAR(32)  NULL,
  Msg          NVARCHAR(MAX) NULL,
  SrcId        NVARCHAR(21)  NULL,
  ServiceId    NVARCHAR(10)  NULL,
  FeeType      NVARCHAR(2)   NULL,
  FeeCode      NVARCHAR(6)   NULL,
  LinkId       NVARCHAR(20)  NULL,
  PushURL      NVARCHAR(259) NULL,
  ISWappush    BIT           NULL,
  MsgFmt       INT           NULL,
  SMSCount     INT           NULL,
  CreateTime   DATETIME2(3)  NULL,
  SendTime     DATETIME2(3)  NULL,
  LogTime      DATETIME2(3)  NOT NULL CONSTRAINT DF_SubmitLog_LogTime DEFAULT SYSDATETIME()
);
GO
IF NOT EXISTS (SELECT 1 FROM sys.indexes WHERE name = N'IX_SubmitLog_SubmitID')
  CREATE INDEX IX_SubmitLog_SubmitID ON dbo.SubmitLog (SubmitID);
IF NOT EXISTS (SELECT 1 FROM sys.indexes WHERE name = N'IX_SubmitLog_MsgId')
  CREATE INDEX IX_SubmitLog_MsgId ON dbo.SubmitLog (MsgId);
GO

-- Every MO received, with the outcome of its HTTP forwarding.
IF OBJECT_ID(N'dbo.DeliverLog', N'U') IS NULL
CREATE TABLE dbo.DeliverLog (
  DeliverID    BIGINT IDENTITY(1,1) NOT NULL CONSTRAINT PK_DeliverLog PRIMARY KEY,
  Mobile       NVARCHAR(32)  NOT NULL,
  Msg          NVARCHAR(MAX) NOT NULL,
  SPNumber     NVARCHAR(21)  NOT NULL,
  LinkId       NVARCHAR(20)  NOT NULL CONSTRAINT DF_DeliverLog_LinkId DEFAULT N'',
  MsgId        NVARCHAR(20)  NOT NULL CONSTRAINT DF_DeliverLog_MsgId DEFAULT N'',
  ResponseCode INT           NOT NULL CONSTRAINT DF_DeliverLog_ResponseCode DEFAULT 0,
  ResponseInfo NVARCHAR(MAX) NULL,
  ReplyBody    NVARCHAR(MAX) NULL,
  ServiceId    INT           NOT NULL CONSTRAINT DF_DeliverLog_ServiceId DEFAULT 0,
  PKTotal      INT           NOT NULL CONSTRAINT DF_DeliverLog_PKTotal DEFAULT 1,
  ServiceCode  NVARCHAR(10)  NOT NULL CONSTRAINT DF_DeliverLog_ServiceCode DEFAULT N'',
  RecvTime     DATETIME2(3)  NOT NULL CONSTRAINT DF_DeliverLog_RecvTime DEFAULT SYSDATETIME()
);
GO

-- Every status report received; joins SubmitLog on MsgId.
IF OBJECT_ID(N'dbo.StatusReportLog', N'U') IS NULL
CREATE TABLE dbo.StatusReportLog (
  ReportID     BIGINT IDENTITY(1,1) NOT NULL CONSTRAINT PK_StatusReportLog PRIMARY KEY,
  MsgId        NVARCHAR(20)  NOT NULL,
  SubmitState  NVARCHAR(7)   NOT NULL,   -- the report's Stat
  Mobile       NVARCHAR(32)  NOT NULL,
  SubmitTime   NVARCHAR(10)  NOT NULL,
  DoneTime     NVARCHAR(10)  NOT NULL,
  RecvTime     DATETIME2(3)  NOT NULL CONSTRAINT DF_StatusReportLog_RecvTime DEFAULT SYSDATETIME()
);
GO
IF NOT EXISTS (SELECT 1 FROM sys.indexes WHERE name = N'IX_StatusReportLog_MsgId')
  CREATE INDEX IX_StatusReportLog_MsgId ON dbo.StatusReportLog (MsgId);
GO
