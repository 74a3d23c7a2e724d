-- Provider database for MySQL / MariaDB: tables.
-- Load in file-name order into an empty database with the mariadb/mysql
-- client (the routine files use DELIMITER). utf8mb4 throughout, so any
-- Chinese text round-trips unchanged. Every table names its collation, and
-- the procedures' text parameters name the same one, so that the repeat
-- checks compare like with like whatever the database's default is.
SET NAMES utf8mb4;

-- One row per outgoing message (MT). The relay polls rows with SubmitState 0,
-- marks them 1 through uspUpdateSubmitState and moves them to SubmitLog
-- through uspMoveSubmitToLog once the gateway has answered.
CREATE TABLE IF NOT EXISTS Submit (
  SubmitID     INT          NOT NULL AUTO_INCREMENT,
  Mobile       VARCHAR(32)  NULL,        -- 21 characters are sent over CMPP 2.0
  Msg          TEXT         NULL,
  SrcId        VARCHAR(21)  NULL,        -- empty: the relay's SPID
  ServiceId    VARCHAR(10)  NULL,
  FeeType      VARCHAR(2)   NULL,
  FeeCode      VARCHAR(6)   NULL,
  LinkId       VARCHAR(20)  NULL,
  PushURL      VARCHAR(259) NULL,        -- WAP push address without scheme
  ISWappush    BIT(1)       NOT NULL DEFAULT b'0',
  SubmitState  INT          NOT NULL DEFAULT 0,  -- 0 waiting, 1 handed to the gateway
  MsgFmt       INT          NULL,        -- format sent (0, 4 or 8)
  SMSCount     INT          NULL,        -- segments sent
  CreateTime   DATETIME(3)  NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  SendTime     DATETIME(3)  NULL,
  PRIMARY KEY (SubmitID),
  KEY IX_Submit_State (SubmitState, SubmitID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Routes for MO forwarding: the relay loads rows with EnableRoute > 0,
-- longest SPNumber first.
CREATE TABLE IF NOT EXISTS Service (
  ServiceID     INT          NOT NULL AUTO_INCREMENT,
  ServiceCode   VARCHAR(50)  NULL,
  FeeType       VARCHAR(50)  NULL,
  FeeCode       VARCHAR(50)  NULL,
  SPNumber      VARCHAR(50)  NULL,
  PostInterface VARCHAR(259) NULL,
  EnableRoute   INT          NOT NULL DEFAULT 1,
  PRIMARY KEY (ServiceID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Outcome of each submit: one row per gateway answer or failed send. A split
-- MT gets one row per reported segment; the MT's own columns are copied from
-- its Submit row (or from its first outcome once that row has gone).
CREATE TABLE IF NOT EXISTS SubmitLog (
  LogID        BIGINT       NOT NULL AUTO_INCREMENT,
  SubmitID     INT          NOT NULL,
  MsgId        VARCHAR(20)  NOT NULL DEFAULT '',  -- decimal Msg_Id; empty when not sent
  SubmitResult INT          NOT NULL,             -- CMPP result or the relay's error code
  Mobile       VARCHAR(32)  NULL,
  Msg          TEXT         NULL,
  SrcId        VARCHAR(21)  NULL,
  ServiceId    VARCHAR(10)  NULL,
  FeeType      VARCHAR(2)   NULL,
  FeeCode      VARCHAR(6)   NULL,
  LinkId       VARCHAR(20)  NULL,
  PushURL      VARCHAR(259) NULL,
  ISWappush    BIT(1)       NULL,
  MsgFmt       INT          NULL,
  SMSCount     INT          NULL,
  CreateTime   DATETIME(3)  NULL,
  SendTime     DATETIME(3)  NULL,
  LogTime      DATETIME(3)  NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  PRIMARY KEY (LogID),
  KEY IX_SubmitLog_SubmitID (SubmitID),
  KEY IX_SubmitLog_MsgId (MsgId)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Every MO received, with the outcome of its HTTP forwarding.
CREATE TABLE IF NOT EXISTS DeliverLog (
  DeliverID    BIGINT       NOT NULL AUTO_INCREMENT,
  Mobile       VARCHAR(32)  NOT NULL,
  Msg          MEDIUMTEXT   NOT NULL,
  SPNumber     VARCHAR(21)  NOT NULL,
  LinkId       VARCHAR(20)  NOT NULL DEFAULT '',
  MsgId        VARCHAR(20)  NOT NULL DEFAULT '',
  ResponseCode INT          NOT NULL DEFAULT 0,
  ResponseInfo TEXT         NULL,
  ReplyBody    MEDIUMTEXT   NULL,
  ServiceId    INT          NOT NULL DEFAULT 0,
  PKTotal      INT          NOT NULL DEFAULT 1,
  ServiceCode  VARCHAR(10)  NOT NULL DEFAULT '',
  RecvTime     DATETIME(3)  NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  PRIMARY KEY (DeliverID),
  KEY IX_DeliverLog_Mobile (Mobile)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Every status report received; joins SubmitLog on MsgId.
CREATE TABLE IF NOT EXISTS StatusReportLog (
  ReportID     BIGINT       NOT NULL AUTO_INCREMENT,
  MsgId        VARCHAR(20)  NOT NULL,
  SubmitState  VARCHAR(7)   NOT NULL,   -- the report's Stat, e.g. DELIVRD
  Mobile       VARCHAR(32)  NOT NULL,
  SubmitTime   VARCHAR(10)  NOT NULL,   -- YYMMDDHHMM as the gateway sends it
  DoneTime     VARCHAR(10)  NOT NULL,
  RecvTime     DATETIME(3)  NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  PRIMARY KEY (ReportID),
  KEY IX_StatusReportLog_MsgId (MsgId)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
