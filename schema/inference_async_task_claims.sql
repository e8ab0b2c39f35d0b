-- The claim, idempotency and cancellation columns and their indexes, for a table
-- inference_async_task made before they existed, when the service's database user may not alter tables. `orvalo server` adds
-- exactly these at start when they are missing; run each statement once (a statement for
-- something that already exists fails with "Duplicate column name" or "Duplicate key name",
-- which is harmless).
ALTER TABLE inference_async_task ADD COLUMN claim_owner VARCHAR(64) NULL;
ALTER TABLE inference_async_task ADD COLUMN claim_token VARCHAR(64) NULL;
ALTER TABLE inference_async_task ADD COLUMN claim_expires_at DATETIME(3) NULL;
ALTER TABLE inference_async_task ADD COLUMN claim_attempt INT NOT NULL DEFAULT 0;
ALTER TABLE inference_async_task ADD COLUMN claim_stage VARCHAR(16) NULL;
ALTER TABLE inference_async_task ADD COLUMN claim_detail TEXT NULL;
ALTER TABLE inference_async_task ADD COLUMN secret_holder VARCHAR(64) NULL;
ALTER TABLE inference_async_task ADD COLUMN queued_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6);
ALTER TABLE inference_async_task ADD INDEX idx_inference_async_task_queue (status, created_at, queued_at);
ALTER TABLE inference_async_task ADD COLUMN idempotency_key VARCHAR(255) CHARACTER SET ascii COLLATE ascii_bin NULL;
ALTER TABLE inference_async_task ADD COLUMN idempotency_digest CHAR(64) NULL;
ALTER TABLE inference_async_task ADD COLUMN idempotency_expires_at DATETIME(3) NULL;
ALTER TABLE inference_async_task ADD COLUMN cancel_requested TINYINT NOT NULL DEFAULT 0;
ALTER TABLE inference_async_task ADD UNIQUE INDEX uq_inference_async_task_idempotency (idempotency_key);
