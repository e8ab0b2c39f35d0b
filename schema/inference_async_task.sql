-- State of the asynchronous inference tasks: one row per task, and the queue that every
-- `orvalo server` replica sharing this database claims its work from. The service creates
-- this table at start when it does not exist (and adds the claim_* columns, secret_holder,
-- queued_at, the idempotency and cancellation columns and their indexes to a table made
-- before they existed); a database user without the CREATE privilege needs it created
-- beforehand with this file.
--
-- claim_owner/claim_token/claim_expires_at: the replica and claim holding a row, and the
-- end of its lease (database clock); claim_attempt: claims to run so far; claim_stage:
-- "preparing", or "submitting" from just before the job-set submission; claim_detail: what
-- is known of a submission in flight; secret_holder: the replica whose memory holds the
-- request's clear credentials (the stored copy masks them); queued_at: queue order.
-- idempotency_key/idempotency_digest/idempotency_expires_at: a caller's Idempotency-Key
-- (unique; NULL once let go), the SHA-256 of the request it came with and when it is let
-- go; cancel_requested: 1 once a cancellation of the RUNNING task was asked.
CREATE TABLE IF NOT EXISTS inference_async_task (
  task_id          VARCHAR(64)  NOT NULL,
  status           VARCHAR(16)  NOT NULL,
  progress         VARCHAR(255) NULL,
  request_json     LONGTEXT     NULL,
  cluster_id       TEXT         NULL,
  job_set_id       TEXT         NULL,
  error            LONGTEXT     NULL,
  result_json      LONGTEXT     NULL,
  created_at       DATETIME     NOT NULL,
  updated_at       DATETIME     NOT NULL,
  claim_owner      VARCHAR(64)  NULL,
  claim_token      VARCHAR(64)  NULL,
  claim_expires_at DATETIME(3)  NULL,
  claim_attempt    INT          NOT NULL DEFAULT 0,
  claim_stage      VARCHAR(16)  NULL,
  claim_detail     TEXT         NULL,
  secret_holder    VARCHAR(64)  NULL,
  queued_at        DATETIME(6)  NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  idempotency_key  VARCHAR(255) CHARACTER SET ascii COLLATE ascii_bin NULL,
  idempotency_digest CHAR(64)   NULL,
  idempotency_expires_at DATETIME(3) NULL,
  cancel_requested TINYINT      NOT NULL DEFAULT 0,
  PRIMARY KEY (task_id),
  KEY idx_inference_async_task_queue (status, created_at, queued_at),
  UNIQUE KEY uq_inference_async_task_idempotency (idempotency_key)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
