-- Idempotency-Keys of synchronous submissions (/api/v1/submitTask), shared by every
-- `orvalo server` replica on this database: the key with its route, the SHA-256 of the
-- request it came with, "running" or "finished" with the reply, and when the key is let go.
-- The service creates this table at start when it does not exist; a database user without
-- the CREATE privilege needs it created beforehand with this file.
CREATE TABLE IF NOT EXISTS inference_submission_key (
  route           VARCHAR(64)  NOT NULL,
  idempotency_key VARCHAR(255) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  request_digest  CHAR(64)     NOT NULL,
  state           VARCHAR(16)  NOT NULL,
  reply           LONGTEXT     NULL,
  created_at      DATETIME(3)  NOT NULL,
  expires_at      DATETIME(3)  NOT NULL,
  PRIMARY KEY (route, idempotency_key)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
