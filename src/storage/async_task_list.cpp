/*
 * Pages through the task table by position instead of by offset, so rows added or removed between
 * two calls do not shift the pages. List checks the query, turns the cursor back into a created_at
 * text and a task id, and binds both as the point to continue from. The last row it returns is
 * encoded as the next cursor. Decoding checks alphabet, length and shape, so a malformed cursor is
 * refused before the statement runs.
 */
#include "storage/async_task_list.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace orvalo {
namespace {

// The rows after the cursor's (created_at, task_id), newest first. A NULL parameter turns
// its condition off, so one statement serves every query. The page size is applied while
// reading (one row more than asked tells whether another page follows), so the statement
// text never changes and is prepared once per connection.
constexpr std::string_view kListSQL =
    "SELECT task_id, status, progress, job_set_id, error, created_at,\n"
    "       UNIX_TIMESTAMP(created_at), UNIX_TIMESTAMP(updated_at)\n"
    "FROM inference_async_task\n"
    "WHERE (? IS NULL OR status = ?)\n"
    "  AND (? IS NULL OR created_at < ? OR (created_at = ? AND task_id < ?))\n"
    "ORDER BY created_at DESC, task_id DESC\n"
    "LIMIT 501";
// The LIMIT in the text is a literal, so a larger page constant alone would lose the extra row;
// this stops the build instead.
static_assert(kMaxAsyncTaskPage + 1 == 501);

constexpr size_t kMaxTaskIDLength = 64;
constexpr char kBase64URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Unpadded: the byte "a" (01100001) gives 011000 = 'Y', then the left-over 01 filled up to 010000
// = 'Q', so "YQ". Bits shifted out of the top of `acc` were already written.
std::string Base64URL(std::string_view in) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kBase64URL[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(kBase64URL[(acc << (6 - bits)) & 63]);
  return out;
}

std::optional<std::string> FromBase64URL(std::string_view in) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    // strchr also finds the terminating zero, which would pass as index 64, so a zero byte is
    // ruled out first.
    const char* p = c == '\0' ? nullptr : std::strchr(kBase64URL, c);
    if (p == nullptr) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(p - kBase64URL);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // What Base64URL writes ends on whole bytes with the spare bits zero; anything else (a
  // dangling character, spare bits set) would be a second text for the same cursor.
  if (bits >= 6 || (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// "YYYY-MM-DD HH:MM:SS" with an optional fraction of up to six digits.
bool IsDateTimeText(std::string_view s) {
  static constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd";
  if (s.size() < kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); i++) {
    bool digit = std::isdigit(static_cast<unsigned char>(s[i])) != 0;
    if (kShape[i] == 'd' ? !digit : s[i] != kShape[i]) return false;
  }
  std::string_view frac = s.substr(kShape.size());
  if (frac.empty()) return true;
  // Seven characters are the dot and six digits; a dot alone is refused.
  if (frac[0] != '.' || frac.size() < 2 || frac.size() > 7) return false;
  for (char c : frac.substr(1)) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Drops the fraction UNIX_TIMESTAMP may carry: "1700000000.75" becomes 1700000000. NULL becomes 0.
int64_t UnixSeconds(const SQLValue& v) {
  if (!v) return 0;
  return static_cast<int64_t>(std::floor(std::strtod(v->c_str(), nullptr)));
}

class MySQLAsyncTaskLister : public AsyncTaskLister {
 public:
  explicit MySQLAsyncTaskLister(std::shared_ptr<MySQL> db) : db_(std::move(db)) {}

  Result<AsyncTaskPage> List(const ContextPtr& ctx, const AsyncTaskListQuery& q) override {
    if (q.limit < 1 || q.limit > kMaxAsyncTaskPage) {
      return Fail(Error::WithPayload(
          "limit must be an integer from 1 to " + std::to_string(kMaxAsyncTaskPage),
          InvalidListQuery{}));
    }
    // Left empty on the first page, both bind as NULL and the cursor condition is off.
    SQLValue after, afterID;
    if (!q.cursor.empty()) {
      auto c = DecodeTaskCursor(q.cursor);
      if (!c) return Fail(Error::WithPayload("invalid cursor", InvalidListQuery{}));
      after = c->first;
      afterID = c->second;
    }
    SQLValue status = q.status;
    // The order follows the placeholders: status twice, the time three times, then the id that
    // breaks ties within one created_at.
    auto rows = db_->QueryRows(ctx, kListSQL, {status, status, after, after, after, afterID},
                               static_cast<size_t>(q.limit) + 1);
    if (!rows) return Fail(rows.error());
    AsyncTaskPage page;
    for (size_t i = 0; i < rows->size() && i < static_cast<size_t>(q.limit); i++) {
      const SQLRow& r = (*rows)[i];
      // The time and id must be present because the next cursor is built from them.
      if (r.size() != 8 || !r[0] || !r[5]) return Fail("sql: unexpected row in the task list");
      AsyncTaskSummary t;
      t.taskID = *r[0];
      t.status = r[1].value_or("");
      t.progress = r[2].value_or("");
      t.jobSetID = r[3].value_or("");
      t.error = r[4].value_or("");
      t.createdAt = UnixSeconds(r[6]);
      t.updatedAt = UnixSeconds(r[7]);
      page.tasks.push_back(std::move(t));
    }
    if (rows->size() > static_cast<size_t>(q.limit)) {
      // The cursor names the last row returned, not the extra one: with limit 2 and three rows
      // read, it holds row 2 and the next page starts at row 3.
      const SQLRow& last = (*rows)[static_cast<size_t>(q.limit) - 1];
      page.nextCursor = EncodeTaskCursor(*last[5], *last[0]);
    }
    return page;
  }

 private:
  std::shared_ptr<MySQL> db_;
};

}  // namespace

std::shared_ptr<AsyncTaskLister> NewMySQLAsyncTaskLister(std::shared_ptr<MySQL> db) {
  return std::make_shared<MySQLAsyncTaskLister>(std::move(db));
}

// The time text has no bar, so the first bar always ends it, even when the id contains bars.
std::string EncodeTaskCursor(const std::string& createdAt, const std::string& taskID) {
  return Base64URL(createdAt + "|" + taskID);
}

std::optional<std::pair<std::string, std::string>> DecodeTaskCursor(const std::string& cursor) {
  // The bound is 4 * 96 / 3 + 4 = 132 characters; the longest valid cursor, 26 + 1 + 64 = 91
  // bytes, needs 122.
  if (cursor.size() > 4 * (32 + kMaxTaskIDLength) / 3 + 4) return std::nullopt;
  auto text = FromBase64URL(cursor);
  if (!text) return std::nullopt;
  size_t bar = text->find('|');
  if (bar == std::string::npos) return std::nullopt;
  std::string at = text->substr(0, bar);
  std::string id = text->substr(bar + 1);
  if (!IsDateTimeText(at) || id.empty() || id.size() > kMaxTaskIDLength) return std::nullopt;
  return std::make_pair(std::move(at), std::move(id));
}

}  // namespace orvalo
