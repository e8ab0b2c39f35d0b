#include "storage/submission_keys.h"

#include <fmt/format.h>
#include <mysqld_error.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "storage/table_columns.h"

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
    "  owner           VARCHAR(64)  NULL,\n"
    "  owner_token     VARCHAR(96)  NULL,\n"
    "  lease_expires_at DATETIME(3) NULL,\n"
    "  stage           VARCHAR(16)  NULL,\n"
    "  detail          TEXT         NULL,\n"
    "  PRIMARY KEY (route, idempotency_key)\n"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci\n";

// What a table made before the owners and leases lacks (storage/table_columns.h).
constexpr AddedColumn kAddedColumns[] = {
    {"owner", "owner VARCHAR(64) NULL"},
    {"owner_token", "owner_token VARCHAR(96) NULL"},
    {"lease_expires_at", "lease_expires_at DATETIME(3) NULL"},
    {"stage", "stage VARCHAR(16) NULL"},
    {"detail", "detail TEXT NULL"},
};

constexpr std::string_view kProbeSQL = "SELECT 1 FROM inference_submission_key LIMIT 0";

// Takes over a key whose time is over for a new submission. Rows are reused, never deleted:
// the service's database user needs no right to delete.
constexpr std::string_view kRenewSQL =
    "UPDATE inference_submission_key\n"
    "SET request_digest = ?, state = 'running', reply = NULL, created_at = NOW(3),\n"
    "    expires_at = NOW(3) + INTERVAL ? SECOND, owner = ?, owner_token = ?,\n"
    "    lease_expires_at = NOW(3) + INTERVAL ? SECOND, stage = 'preparing', detail = NULL\n"
    "WHERE route = ? AND idempotency_key = ? AND expires_at < NOW(3)\n";

constexpr std::string_view kInsertSQL =
    "INSERT INTO inference_submission_key\n"
    "  (route, idempotency_key, request_digest, state, created_at, expires_at,\n"
    "   owner, owner_token, lease_expires_at, stage)\n"
    "VALUES (?, ?, ?, 'running', NOW(3), NOW(3) + INTERVAL ? SECOND,\n"
    "        ?, ?, NOW(3) + INTERVAL ? SECOND, 'preparing')\n";

// The last column says whether the owner's lease lapsed (a row from before the leases has
// none, and keeps waiting for its time to end).
constexpr std::string_view kFindSQL =
    "SELECT request_digest, state, COALESCE(reply, ''), COALESCE(owner, ''),\n"
    "       COALESCE(stage, ''), COALESCE(detail, ''),\n"
    "       lease_expires_at IS NOT NULL AND lease_expires_at < NOW(3)\n"
    "FROM inference_submission_key\n"
    "WHERE route = ? AND idempotency_key = ?\n";

#define ORVALO_LAPSED_AT(stage)                                                \
  "WHERE route = ? AND idempotency_key = ? AND state = 'running' AND stage = " \
  "'" stage "'\n  AND lease_expires_at < NOW(3)\n"

// A lapsed run that sent nothing: the key is let go.
constexpr std::string_view kFreeLapsedSQL =
    "UPDATE inference_submission_key\n"
    "SET expires_at = NOW(3) - INTERVAL 1 SECOND, owner_token = NULL, lease_expires_at = "
    "NULL\n" ORVALO_LAPSED_AT("preparing");

// A lapsed run that was sending its job set: the key keeps the failure that says so.
constexpr std::string_view kKeepLapsedSQL =
    "UPDATE inference_submission_key\n"
    "SET state = 'finished', reply = ?, owner_token = NULL, lease_expires_at = "
    "NULL\n" ORVALO_LAPSED_AT("submitting");

#undef ORVALO_LAPSED_AT

constexpr std::string_view kSubmittingSQL =
    "UPDATE inference_submission_key\n"
    "SET stage = 'submitting', detail = ?, lease_expires_at = NOW(3) + INTERVAL ? SECOND\n"
    "WHERE route = ? AND idempotency_key = ? AND owner_token = ? AND state = 'running'\n";

constexpr std::string_view kLeaseSQL =
    "UPDATE inference_submission_key SET lease_expires_at = NOW(3) + INTERVAL ? SECOND\n"
    "WHERE route = ? AND idempotency_key = ? AND owner_token = ? AND state = 'running'\n";

// The run's own reply; also the true reply of a run whose key was settled as interrupted
// while it was sending its job set (it did send it after all).
constexpr std::string_view kFinishSQL =
    "UPDATE inference_submission_key\n"
    "SET state = 'finished', reply = ?, owner_token = NULL, lease_expires_at = NULL\n"
    "WHERE route = ? AND idempotency_key = ?\n"
    "  AND (owner_token = ? OR (owner_token IS NULL AND state = 'finished'\n"
    "                           AND stage = 'submitting' AND owner = ?))\n";

// Lets go of a key at once (its time ends now).
constexpr std::string_view kForgetSQL =
    "UPDATE inference_submission_key\n"
    "SET expires_at = NOW(3) - INTERVAL 1 SECOND, owner_token = NULL, lease_expires_at = NULL\n"
    "WHERE route = ? AND idempotency_key = ? AND owner_token = ? AND state = 'running'\n";

SubmissionKeyStart Found(const std::string& digest, const std::string& givenDigest, bool finished,
                         std::string reply) {
  SubmissionKeyStart out;
  if (digest != givenDigest) {
    out.kind = SubmissionKeyStart::kOtherBody;
  } else if (!finished) {
    out.kind = SubmissionKeyStart::kRunning;
  } else {
    out.kind = SubmissionKeyStart::kFinished;
    out.reply = std::move(reply);
  }
  return out;
}

class MySQLSubmissionKeys : public SubmissionKeys {
 public:
  MySQLSubmissionKeys(std::shared_ptr<MySQL> db, int ttlSeconds, std::string owner,
                      int leaseSeconds)
      : db_(std::move(db)),
        ttl_(ttlSeconds),
        owner_(std::move(owner)),
        lease_(std::max(1, leaseSeconds)),
        heartbeat_([this] { Heartbeat(); }) {}

  ~MySQLSubmissionKeys() override {
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    heartbeat_.join();
  }

  Result<SubmissionKeyStart> Start(const ContextPtr& ctx, const std::string& route,
                                   const std::string& key, const std::string& digest,
                                   const LapsedReply& lapsedReply) override {
    const std::string token = fmt::format("{}#{}", owner_, ++runs_);
    const std::string ttl = std::to_string(ttl_);
    const std::string lease = std::to_string(lease_);
    // A key let go between the refused insert and the look-up, or settled by another
    // request meanwhile, is tried again.
    for (int attempt = 0; attempt < 4; attempt++) {
      auto renewed = db_->Exec(ctx, kRenewSQL, {digest, ttl, owner_, token, lease, route, key});
      if (!renewed) return Fail(renewed.error());
      if (*renewed > 0) return Held(route, key, token);
      auto inserted = db_->Exec(ctx, kInsertSQL, {route, key, digest, ttl, owner_, token, lease});
      if (inserted) return Held(route, key, token);
      const MySQLErrorCode* code = inserted.error().find<MySQLErrorCode>();
      if (code == nullptr || code->code != ER_DUP_ENTRY) return Fail(inserted.error());
      auto row = db_->QueryRow(ctx, kFindSQL, {route, key});
      if (!row) return Fail(row.error());
      if (!row->has_value() || (**row).size() != 7) continue;
      const SQLRow& r = **row;
      const bool finished = r[1].value_or("") == "finished";
      SubmissionKeyStart found = Found(r[0].value_or(""), digest, finished, r[2].value_or(""));
      if (found.kind != SubmissionKeyStart::kRunning || r[6].value_or("0") == "0") return found;
      // Its owner stopped renewing the lease: what became of it is settled now.
      LapsedSubmission lapsed{r[3].value_or(""), r[4].value_or(""), r[5].value_or("")};
      auto settled = Settle(ctx, route, key, lapsed, lapsedReply);
      if (!settled) return Fail(settled.error());
      if (settled->has_value()) return std::move(**settled);
      // Changed meanwhile (renewed, settled or taken over by another request): look again.
    }
    return Fail("the Idempotency-Key could not be recorded nor found");
  }

  Result<bool> Submitting(const ContextPtr& ctx, const std::string& route, const std::string& key,
                          const std::string& token, const std::string& detail) override {
    auto r = db_->Exec(ctx, kSubmittingSQL, {detail, std::to_string(lease_), route, key, token});
    if (!r) return Fail(r.error());
    return *r > 0;
  }

  Status Finish(const ContextPtr& ctx, const std::string& route, const std::string& key,
                const std::string& token, const std::string& reply) override {
    Drop(route, key);
    auto r = db_->Exec(ctx, kFinishSQL, {reply, route, key, token, owner_});
    if (!r) return Fail(r.error());
    return Ok();
  }

  Status Forget(const ContextPtr& ctx, const std::string& route, const std::string& key,
                const std::string& token) override {
    Drop(route, key);
    auto r = db_->Exec(ctx, kForgetSQL, {route, key, token});
    if (!r) return Fail(r.error());
    return Ok();
  }

 private:
  using KeyOf = std::pair<std::string, std::string>;  // route, key

  SubmissionKeyStart Held(const std::string& route, const std::string& key,
                          const std::string& token) {
    {
      std::lock_guard lk(mu_);
      held_[{route, key}] = token;
    }
    SubmissionKeyStart out;
    out.token = token;
    return out;
  }

  void Drop(const std::string& route, const std::string& key) {
    std::lock_guard lk(mu_);
    held_.erase({route, key});
  }

  // Settles a lapsed run as its stage says; std::nullopt when the row changed meanwhile.
  Result<std::optional<SubmissionKeyStart>> Settle(const ContextPtr& ctx, const std::string& route,
                                                   const std::string& key,
                                                   const LapsedSubmission& lapsed,
                                                   const LapsedReply& lapsedReply) {
    SubmissionKeyStart out;
    out.kind = SubmissionKeyStart::kLapsed;
    out.lapsed = lapsed;
    out.reply = lapsedReply(lapsed);
    Result<uint64_t> w = std::unexpected(Error("unknown stage"));
    if (lapsed.stage == "submitting") {
      out.kept = true;
      w = db_->Exec(ctx, kKeepLapsedSQL, {out.reply, route, key});
    } else {
      w = db_->Exec(ctx, kFreeLapsedSQL, {route, key});
    }
    if (!w) return Fail(w.error());
    if (*w == 0) return std::optional<SubmissionKeyStart>();
    return std::optional<SubmissionKeyStart>(std::move(out));
  }

  // Renews the lease of every key this replica runs, every third of the lease. A failed
  // renewal is tried at the next beat; a key whose run was settled meanwhile renews nothing.
  void Heartbeat() {
    const ContextPtr bg = Context::Background();
    const auto period = std::chrono::milliseconds(lease_ * 1000 / 3);
    std::unique_lock lk(mu_);
    for (;;) {
      if (cv_.wait_for(lk, period, [this] { return stopped_; })) return;
      std::vector<std::pair<KeyOf, std::string>> held(held_.begin(), held_.end());
      lk.unlock();
      for (const auto& [k, token] : held) {
        (void)db_->Exec(bg, kLeaseSQL, {std::to_string(lease_), k.first, k.second, token});
      }
      lk.lock();
    }
  }

  std::shared_ptr<MySQL> db_;
  const int ttl_;
  const std::string owner_;
  const int lease_;
  std::atomic<uint64_t> runs_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::map<KeyOf, std::string> held_;  // the keys this replica runs, and their tokens
  std::thread heartbeat_;              // last: started once the rest is built
};

class MemorySubmissionKeys : public SubmissionKeys {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  MemorySubmissionKeys(int ttlSeconds, std::function<TimePoint()> now)
      : ttl_(std::chrono::seconds(ttlSeconds)), now_(std::move(now)) {}

  Result<SubmissionKeyStart> Start(const ContextPtr&, const std::string& route,
                                   const std::string& key, const std::string& digest,
                                   const LapsedReply&) override {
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

  // One process: the run that started a key is the only one that can still run it.
  Result<bool> Submitting(const ContextPtr&, const std::string&, const std::string&,
                          const std::string&, const std::string&) override {
    return true;
  }

  Status Finish(const ContextPtr&, const std::string& route, const std::string& key,
                const std::string&, const std::string& reply) override {
    std::lock_guard lk(mu_);
    auto it = keys_.find({route, key});
    if (it != keys_.end()) {
      it->second.finished = true;
      it->second.reply = reply;
    }
    return Ok();
  }

  Status Forget(const ContextPtr&, const std::string& route, const std::string& key,
                const std::string&) override {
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
                                                               int ttlSeconds, std::string owner,
                                                               int leaseSeconds) {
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
  if (Status st = AddMissingColumns(
          *db, ctx, "inference_submission_key", kAddedColumns, {},
          "table inference_submission_key lacks the owner and lease columns and cannot be "
          "altered by this database user (apply schema/inference_submission_key_lease.sql)");
      !st) {
    return Fail(st.error());
  }
  return std::shared_ptr<SubmissionKeys>(std::make_shared<MySQLSubmissionKeys>(
      std::move(db), ttlSeconds, std::move(owner), leaseSeconds));
}

std::shared_ptr<SubmissionKeys> NewMemorySubmissionKeys(
    int ttlSeconds, std::function<std::chrono::steady_clock::time_point()> now) {
  if (!now) now = [] { return std::chrono::steady_clock::now(); };
  return std::make_shared<MemorySubmissionKeys>(ttlSeconds, std::move(now));
}

}  // namespace orvalo
