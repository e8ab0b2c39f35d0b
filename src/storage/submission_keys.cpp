#include "storage/submission_keys.h"

#include <mysqld_error.h>

#include <map>
#include <mutex>
#include <utility>

namespace orvalo {
namespace {

constexpr std::string_view kTableSQL =
    "CREATE TABLE IF NOT EXISTS inference_submission_key (\n"
    "  route           VARCHAR(64)  NOT NULL,\n"
    "  idempotency_key VARCHAR(255) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,\n"
    "  request_digest  CHAR(64)     NOT NULL,\n"
    "  state           VARCHAR(16)  NOT NULL,\n"
    "  reply           LONGTEXT     NULL,\n"
    "  created_at      DATETIME(3)  NOT NULL,\n"
    "  expires_at      DATETIME(3)  NOT NULL,\n"
    "  PRIMARY KEY (route, idempotency_key)\n"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci\n";

constexpr std::string_view kProbeSQL = "SELECT 1 FROM inference_submission_key LIMIT 0";

// Takes over a key whose time is over for a new submission. Rows are reused, never deleted:
// the service's database user needs no right to delete.
constexpr std::string_view kRenewSQL =
    "UPDATE inference_submission_key\n"
    "SET request_digest = ?, state = 'running', reply = NULL, created_at = NOW(3),\n"
    "    expires_at = NOW(3) + INTERVAL ? SECOND\n"
    "WHERE route = ? AND idempotency_key = ? AND expires_at < NOW(3)\n";

constexpr std::string_view kInsertSQL =
    "INSERT INTO inference_submission_key\n"
    "  (route, idempotency_key, request_digest, state, created_at, expires_at)\n"
    "VALUES (?, ?, ?, 'running', NOW(3), NOW(3) + INTERVAL ? SECOND)\n";

constexpr std::string_view kFindSQL =
    "SELECT request_digest, state, COALESCE(reply, '') FROM inference_submission_key\n"
    "WHERE route = ? AND idempotency_key = ?\n";

constexpr std::string_view kFinishSQL =
    "UPDATE inference_submission_key SET state = 'finished', reply = ?\n"
    "WHERE route = ? AND idempotency_key = ?\n";

// Lets go of a key at once (its time ends now).
constexpr std::string_view kForgetSQL =
    "UPDATE inference_submission_key SET expires_at = NOW(3) - INTERVAL 1 SECOND\n"
    "WHERE route = ? AND idempotency_key = ? AND state = 'running'\n";

SubmissionKeyStart Found(const std::string& digest, const std::string& givenDigest,
                         bool finished, std::string reply) {
  if (digest != givenDigest) return {SubmissionKeyStart::kOtherBody, ""};
  if (!finished) return {SubmissionKeyStart::kRunning, ""};
  return {SubmissionKeyStart::kFinished, std::move(reply)};
}

class MySQLSubmissionKeys : public SubmissionKeys {
 public:
  MySQLSubmissionKeys(std::shared_ptr<MySQL> db, int ttlSeconds)
      : db_(std::move(db)), ttl_(ttlSeconds) {}

  Result<SubmissionKeyStart> Start(const ContextPtr& ctx, const std::string& route,
                                   const std::string& key, const std::string& digest) override {
    // A key let go between the refused insert and the look-up is tried once more.
    for (int attempt = 0; attempt < 3; attempt++) {
      auto renewed = db_->Exec(ctx, kRenewSQL, {digest, std::to_string(ttl_), route, key});
      if (!renewed) return Fail(renewed.error());
      if (*renewed > 0) return SubmissionKeyStart{};
      auto inserted = db_->Exec(ctx, kInsertSQL, {route, key, digest, std::to_string(ttl_)});
      if (inserted) return SubmissionKeyStart{};
      const MySQLErrorCode* code = inserted.error().find<MySQLErrorCode>();
      if (code == nullptr || code->code != ER_DUP_ENTRY) return Fail(inserted.error());
      auto row = db_->QueryRow(ctx, kFindSQL, {route, key});
      if (!row) return Fail(row.error());
      if (!row->has_value() || (**row).size() != 3) continue;
      const SQLRow& r = **row;
      return Found(r[0].value_or(""), digest, r[1].value_or("") == "finished", r[2].value_or(""));
    }
    return Fail("the Idempotency-Key could not be recorded nor found");
  }

  Status Finish(const ContextPtr& ctx, const std::string& route, const std::string& key,
                const std::string& reply) override {
    auto r = db_->Exec(ctx, kFinishSQL, {reply, route, key});
    if (!r) return Fail(r.error());
    return Ok();
  }

  Status Forget(const ContextPtr& ctx, const std::string& route, const std::string& key) override {
    auto r = db_->Exec(ctx, kForgetSQL, {route, key});
    if (!r) return Fail(r.error());
    return Ok();
  }

 private:
  std::shared_ptr<MySQL> db_;
  int ttl_;
};

class MemorySubmissionKeys : public SubmissionKeys {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  MemorySubmissionKeys(int ttlSeconds, std::function<TimePoint()> now)
      : ttl_(std::chrono::seconds(ttlSeconds)), now_(std::move(now)) {}

  Result<SubmissionKeyStart> Start(const ContextPtr&, const std::string& route,
                                   const std::string& key, const std::string& digest) override {
    std::lock_guard lk(mu_);
    const TimePoint now = now_();
    // Keys past their time are dropped as they are met, and all of them now and then, so
    // that the map holds at most the keys of one lifetime.
    if (++starts_ % 1024 == 0) {
      std::erase_if(keys_, [&](const auto& kv) { return kv.second.expires <= now; });
    }
    auto [it, inserted] = keys_.try_emplace({route, key}, Entry{digest, false, "", now + ttl_});
    if (inserted) return SubmissionKeyStart{};
    if (it->second.expires <= now) {
      it->second = Entry{digest, false, "", now + ttl_};
      return SubmissionKeyStart{};
    }
    return Found(it->second.digest, digest, it->second.finished, it->second.reply);
  }

  Status Finish(const ContextPtr&, const std::string& route, const std::string& key,
                const std::string& reply) override {
    std::lock_guard lk(mu_);
    auto it = keys_.find({route, key});
    if (it != keys_.end()) {
      it->second.finished = true;
      it->second.reply = reply;
    }
    return Ok();
  }

  Status Forget(const ContextPtr&, const std::string& route, const std::string& key) override {
    std::lock_guard lk(mu_);
    auto it = keys_.find({route, key});
    if (it != keys_.end() && !it->second.finished) keys_.erase(it);
    return Ok();
  }

 private:
  struct Entry {
    std::string digest;
    bool finished = false;
    std::string reply;
    TimePoint expires;
  };
  const std::chrono::seconds ttl_;
  const std::function<TimePoint()> now_;
  std::mutex mu_;
  uint64_t starts_ = 0;
  std::map<std::pair<std::string, std::string>, Entry> keys_;
};

}  // namespace

Result<std::shared_ptr<SubmissionKeys>> NewMySQLSubmissionKeys(std::shared_ptr<MySQL> db,
                                                               int ttlSeconds) {
  ContextPtr ctx = Context::Background();
  // Probe first: a user who may use the table but not create tables must still start.
  if (auto probe = db->QueryRow(ctx, kProbeSQL, {}); !probe) {
    const MySQLErrorCode* code = probe.error().find<MySQLErrorCode>();
    if (code == nullptr || code->code != ER_NO_SUCH_TABLE) {
      return Fail(Wrap("cannot read table inference_submission_key", probe.error()));
    }
    if (auto created = db->Exec(ctx, kTableSQL, {}); !created) {
      return Fail(
          Wrap("table inference_submission_key does not exist and cannot be created by "
               "this database user (create it with schema/inference_submission_key.sql)",
               created.error()));
    }
  }
  return std::shared_ptr<SubmissionKeys>(
      std::make_shared<MySQLSubmissionKeys>(std::move(db), ttlSeconds));
}

std::shared_ptr<SubmissionKeys> NewMemorySubmissionKeys(
    int ttlSeconds, std::function<std::chrono::steady_clock::time_point()> now) {
  if (!now) now = [] { return std::chrono::steady_clock::now(); };
  return std::make_shared<MemorySubmissionKeys>(ttlSeconds, std::move(now));
}

}  // namespace orvalo
