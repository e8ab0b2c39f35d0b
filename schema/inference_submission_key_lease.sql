-- The owner and lease columns, for a table inference_submission_key made before they
-- existed, when the service's database user may not alter tables. `orvalo server` adds
-- exactly these at start when they are missing; run each statement once (a statement for a
-- column that already exists fails with "Duplicate column name", which is harmless).
ALTER TABLE inference_submission_key ADD COLUMN owner VARCHAR(64) NULL;
ALTER TABLE inference_submission_key ADD COLUMN owner_token VARCHAR(96) NULL;
ALTER TABLE inference_submission_key ADD COLUMN lease_expires_at DATETIME(3) NULL;
ALTER TABLE inference_submission_key ADD COLUMN stage VARCHAR(16) NULL;
ALTER TABLE inference_submission_key ADD COLUMN detail TEXT NULL;
