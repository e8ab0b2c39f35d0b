-- Idempotency-Keys of synchronous submissions (/api/v1/submitTask), shared by every
-- `orvalo server` replica on this database: the key with its route, the SHA-256 of the
-- request it came with, "running" or "finished" with the reply, and when the key is let go.
-- owner/owner_token/lease_expires_at: the replica running the submission, its run, and the
-- end of the lease it renews (database clock); stage: "preparing", or "submitting" from
-- just before the job set is sent; detail: what was made by then (cluster, bindings).
-- The service creates this table at start when it does not exist (and adds the owner and
-- lease columns to a table made before they existed); a database user without the CREATE
-- privilege needs it created beforehand with this file.
CREATE TABLE IF NOT EXISTS inference_submission_key (
  route           VARCHAR(64)  NOT NULL,
  idempotency_key VARCHAR(255) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  request_digest  CHAR(64)     NOT NULL,
  state           VARCHAR(16)  NOT NULL,
  reply           LONGTEXT     NULL,
  created_at      DATETIME(3)  NOT NULL,
  expires_at      DATETIME(3)  NOT NULL,
  owner           VARCHAR(64)  NULL,
  owner_token     VARCHAR(96)  NULL,
  lease_expires_at DATETIME(3) NULL,
  stage           VARCHAR(16)  NULL,
  detail          TEXT         NULL,
  PRIMARY KEY (route, idempotency_key)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
