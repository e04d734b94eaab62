-- The gateway's tables. Safe to load again: nothing existing is dropped or changed.
--
-- The sample configuration's default database is `thirdparty`, so the routes
-- (`front_proxy`) and the callers (`user`) live there too, and `user` and
-- `thirdparty.user` are one table: the balance the signature check reads is
-- the balance billing charges. A configuration with another default database
-- needs `front_proxy` created in that database as well, and `user` there as a
-- view of `thirdparty.user` (gateway-admin refuses to change accounts when it
-- is a table of its own).
--
-- Columns that hold what callers send (appid, headers, body, client address,
-- error text with caller details) and the backend's reply are binary strings
-- wide enough for any request the server accepts (bodies up to 8 MiB), so no
-- request fails to be logged in strict mode for its length or its bytes.

CREATE DATABASE IF NOT EXISTS thirdparty
  CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;

-- Routes, read once at start.
CREATE TABLE IF NOT EXISTS thirdparty.front_proxy (
  id        BIGINT        NOT NULL AUTO_INCREMENT,
  url       VARCHAR(2048) NOT NULL DEFAULT '' COMMENT 'exact path or regular expression',
  status    INT           NOT NULL DEFAULT 0  COMMENT '1: served',
  timeout   INT           NOT NULL DEFAULT 0,
  remark    VARCHAR(1024) NOT NULL DEFAULT '',
  server    VARCHAR(2048) NOT NULL DEFAULT '' COMMENT 'backend base address',
  price     BIGINT        NULL     DEFAULT 0  COMMENT 'charge per successful call; 0 or less: free',
  pool_size INT           NULL     DEFAULT 0  COMMENT 'requests admitted at once',
  PRIMARY KEY (id)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

-- Callers: their secret and prepaid balance. One row per appid, and appids
-- compare byte for byte (no case folding, no trailing-space padding):
-- `victim`, `Victim` and `victim ` are three accounts, and one charge can
-- never reach two rows.
CREATE TABLE IF NOT EXISTS thirdparty.user (
  id        BIGINT       NOT NULL AUTO_INCREMENT,
  appid     VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL,
  secretkey VARCHAR(255) NULL     DEFAULT NULL,
  amount    BIGINT       NOT NULL DEFAULT 0 COMMENT 'balance; may go below 0 only by hand',
  PRIMARY KEY (id),
  UNIQUE KEY uk_user_appid (appid)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

-- One row per charged call and per failed call on a priced route.
-- Billing rows leave header, error_code and error_msg to their defaults,
-- error rows leave result.
CREATE TABLE IF NOT EXISTS thirdparty.log (
  id          BIGINT     NOT NULL AUTO_INCREMENT,
  appid       LONGBLOB   NOT NULL DEFAULT '',
  url         VARCHAR(2048) NOT NULL DEFAULT '' COMMENT 'the route''s url column',
  header      LONGBLOB   NOT NULL DEFAULT '',
  param       LONGBLOB   NOT NULL DEFAULT '' COMMENT 'request body',
  result      LONGBLOB   NOT NULL DEFAULT '' COMMENT 'backend reply body',
  price       BIGINT     NOT NULL DEFAULT 0,
  surplus     BIGINT     NOT NULL DEFAULT 0  COMMENT 'balance after the charge',
  error_code  BIGINT     NOT NULL DEFAULT 0,
  error_msg   LONGBLOB   NOT NULL DEFAULT '',
  ip          LONGBLOB   NOT NULL DEFAULT '',
  create_time DATETIME   NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (id)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

-- Top-ups made with gateway-admin: one row per top-up, written in the same
-- transaction as the balance change. A reference is used once, so a repeated
-- top-up adds nothing.
CREATE TABLE IF NOT EXISTS thirdparty.topup (
  id          BIGINT        NOT NULL AUTO_INCREMENT,
  appid       VARCHAR(255)  NOT NULL,
  amount      BIGINT        NOT NULL COMMENT 'added to thirdparty.user.amount',
  reference   VARCHAR(255)  NOT NULL COLLATE utf8mb4_bin COMMENT 'invoice or transfer number',
  note        VARCHAR(1024) NOT NULL DEFAULT '',
  operator    VARCHAR(255)  NOT NULL COMMENT 'operating system user who ran the tool',
  create_time DATETIME      NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (id),
  UNIQUE KEY uk_topup_reference (reference),
  KEY idx_topup_appid (appid)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

-- Idempotency keys: one row per (appid, Idempotency-Key) a verified caller
-- sent, claimed before the call is forwarded and settled with its outcome.
-- A priced call's row is settled in the charge's own transaction, so a row
-- still in flight after its holder stopped renewing `lease_until` means the
-- charge did not commit. Rows past `expires_at` are purged in batches.
CREATE TABLE IF NOT EXISTS thirdparty.idempotency (
  appid       VARCHAR(255)   CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL,
  idem_key    VARBINARY(255) NOT NULL COMMENT 'the Idempotency-Key, unquoted',
  fingerprint CHAR(64)       CHARACTER SET ascii NOT NULL COMMENT 'SHA-256 of method, path, query, body digest',
  state       TINYINT        NOT NULL DEFAULT 0 COMMENT '0 in flight, 1 reply kept, 2 done, reply too large to keep',
  owner       CHAR(32)       CHARACTER SET ascii NOT NULL COMMENT 'the claim holder''s token',
  lease_until DATETIME(3)    NOT NULL COMMENT 'in flight: the holder renews it while the call runs',
  expires_at  DATETIME(3)    NOT NULL,
  log_id      BIGINT         NOT NULL DEFAULT 0 COMMENT 'thirdparty.log row of the charge, 0 for none',
  status      INT            NOT NULL DEFAULT 0 COMMENT 'the kept reply: status',
  headers     BLOB           NOT NULL DEFAULT '' COMMENT 'the kept reply: JSON list of [name, value]',
  body        LONGBLOB       NOT NULL DEFAULT '' COMMENT 'the kept reply: body',
  create_time DATETIME(3)    NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  PRIMARY KEY (appid, idem_key),
  KEY idx_idempotency_expires (expires_at)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;
