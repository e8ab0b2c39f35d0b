/*
 * Backs the record templates with the work that does not depend on a record's type. Decoding comes
 * here to match keys, check date-times, read integers carried as strings and word its type errors;
 * the text forms come here for floating-point and raw JSON values. The functions share no state
 * and need no order of calls.
 */
#include "models/record.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "models/json_read.h"

namespace orvalo {

namespace {

bool Digits(std::string_view s, size_t pos, size_t n) {
  if (pos + n > s.size()) return false;
  for (size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// Does no checking: Digits must have accepted the same range first.
int Num(std::string_view s, size_t pos, size_t n) {
  int v = 0;
  for (size_t i = pos; i < pos + n; i++) v = v * 10 + (s[i] - '0');
  return v;
}

}  // namespace

// Digits checks its own bounds, but s[4] and the later indexes rely on the size test before them:
// 20 is the shortest form, 19 characters plus Z.
bool IsRFC3339(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  if (!Digits(s, 0, 4) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2) || s[7] != '-' ||
      !Digits(s, 8, 2) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2) || s[13] != ':' ||
      !Digits(s, 14, 2) || s[16] != ':' || !Digits(s, 17, 2))
    return false;
  int month = Num(s, 5, 2), day = Num(s, 8, 2), hour = Num(s, 11, 2), minute = Num(s, 14, 2),
      second = Num(s, 17, 2);
  int year = Num(s, 0, 4);
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked before it indexes kDays. February gets 29 days there, so the leap test
  // below must still refuse 1900-02-29 while 2000-02-29 passes.
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1]) return false;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return false;
  if (hour > 23 || minute > 59 || second > 59) return false;
  size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') pos++;
    if (pos == start) return false;
  }
  // A fraction can run to the end: "2024-01-01T00:00:00.5" passes the size test yet has no zone.
  if (pos >= s.size()) return false;
  if (s[pos] == 'Z' || s[pos] == 'z') return pos + 1 == s.size();
  if (s[pos] != '+' && s[pos] != '-') return false;
  // Sign plus HH:MM is six characters; the exact size keeps the indexes in range and refuses
  // trailing text.
  if (s.size() != pos + 6 || !Digits(s, pos + 1, 2) || s[pos + 3] != ':' || !Digits(s, pos + 4, 2))
    return false;
  return Num(s, pos + 1, 2) <= 23 && Num(s, pos + 4, 2) <= 59;
}

DateTime DateTimeNow() {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
  long nanos = static_cast<long>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count());
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf);
  if (nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09ld", nanos);
    // nanos is not zero here, so a non-zero digit stops the trimming before the dot: 120000000
    // becomes .12.
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out += "Z";
  return DateTime{out};
}

std::string JsonTypeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::null: return "null";
    default: return "value";
  }
}

bool KeyEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

namespace record_detail {

Error TypeError(const Json& j, std::string_view path, std::string_view type) {
  std::string text = "json: cannot unmarshal " + JsonTypeName(j) + " into field " +
                     std::string(path) + " of type " + std::string(type);
  return Error(std::move(text));
}

// Writes only *s or *u, as is_unsigned selects. The number must fill the whole text: "12x", " 12"
// and "+12" are refused.
Status ParseIntText(std::string_view text, bool is_unsigned, int64_t min, uint64_t max,
                    int64_t* s, uint64_t* u) {
  const char* b = text.data();
  const char* e = text.data() + text.size();
  if (text.empty()) return Fail("empty number");
  if (is_unsigned) {
    auto r = std::from_chars(b, e, *u);
    if (r.ec != std::errc() || r.ptr != e || *u > max) return Fail("bad number");
  } else {
    auto r = std::from_chars(b, e, *s);
    // A negative value must skip the cast, which would turn -1 into 2^64-1 and fail the max test.
    if (r.ec != std::errc() || r.ptr != e || *s < min || (*s > 0 && static_cast<uint64_t>(*s) > max))
      return Fail("bad number");
  }
  return Ok();
}

void AppendDouble(std::string& out, double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, r.ptr);
}

// A string at the top is added bare, without quotes or escapes; one inside an array or object is
// quoted by dump.
void AppendJsonText(std::string& out, const Json& j) {
  if (j.is_string()) {
    out += j.get<std::string>();
  } else {
    out += j.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

}  // namespace record_detail

// The default limits refuse nesting beyond kMaxJsonDepth but set no size bound and no context.
Result<Json> ParseJsonText(std::string_view text) { return ReadJsonText(text, JsonReadLimits{}); }

}  // namespace orvalo
