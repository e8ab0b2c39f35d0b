-- State of the asynchronous inference tasks: one row per task, written by the task's
-- background worker and read by the status query. The service creates this table at
-- start when it does not exist; a database user without the CREATE privilege needs it
-- created beforehand with this file.
CREATE TABLE IF NOT EXISTS inference_async_task (
  task_id      VARCHAR(64)  NOT NULL,
  status       VARCHAR(16)  NOT NULL,
  progress     VARCHAR(255) NULL,
  request_json LONGTEXT     NULL,
  cluster_id   TEXT         NULL,
  job_set_id   TEXT         NULL,
  error        LONGTEXT     NULL,
  result_json  LONGTEXT     NULL,
  created_at   DATETIME     NOT NULL,
  updated_at   DATETIME     NOT NULL,
  PRIMARY KEY (task_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
