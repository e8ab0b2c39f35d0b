#include "cmd/secret_text.h"

#include <array>

#include "base/mask.h"
#include "models/record.h"

namespace orvalo {
namespace {

constexpr std::array<std::string_view, 2> kSecretKeys = {"git_password", "ssh_key"};

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end (one past the closing quote, or the end of the text) of the JSON string whose
// opening quote is at `open`.
size_t StringEnd(std::string_view s, size_t open) {
  size_t i = open + 1;
  while (i < s.size()) {
    if (s[i] == '\\') {
      i += 2;
      continue;
    }
    if (s[i] == '"') return i + 1;
    i++;
  }
  return s.size();
}

bool IsSecretKey(std::string_view key) {
  for (std::string_view k : kSecretKeys) {
    if (KeyEqualFold(key, k)) return true;
  }
  return false;
}

// Masks the values of secret JSON members. Works on broken JSON too: a value runs to its
// closing quote (or the end of the text) when quoted, otherwise to the next ',', '}' or
// white space.
std::string MaskJsonSecrets(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '"') {
      out.push_back(s[i++]);
      continue;
    }
    size_t key_end = StringEnd(s, i);
    std::string_view key = s.substr(i + 1, key_end - i - 1);
    if (!key.empty() && key.back() == '"') key.remove_suffix(1);
    out.append(s.substr(i, key_end - i));
    i = key_end;
    if (!IsSecretKey(key)) continue;
    size_t j = i;
    while (j < s.size() && IsJsonSpace(s[j])) j++;
    if (j >= s.size() || s[j] != ':') continue;
    j++;
    while (j < s.size() && IsJsonSpace(s[j])) j++;
    out.append(s.substr(i, j - i));
    i = j;
    if (i >= s.size()) break;
    if (s[i] == '"') {
      size_t end = StringEnd(s, i);
      bool closed = end - i >= 2 && s[end - 1] == '"';
      size_t content = end - i - 1 - (closed ? 1 : 0);
      out.push_back('"');
      if (content > 0) out.append(kMask);
      if (closed) out.push_back('"');
      i = end;
    } else {
      size_t end = i;
      while (end < s.size() && s[end] != ',' && s[end] != '}' && !IsJsonSpace(s[end])) end++;
      if (end > i) out.append(kMask);
      i = end;
    }
  }
  return out;
}

bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// Masks the user-info credentials of every "scheme://user:secret@host" in the text.
std::string MaskUrlCredentialsInText(std::string_view s) {
  std::string out;
  size_t done = 0;  // s[0, done) is already in `out`
  size_t pos = 0;
  while ((pos = s.find("://", pos)) != std::string_view::npos) {
    size_t start = pos;
    while (start > done && IsSchemeChar(s[start - 1])) start--;
    size_t end = pos + 3;
    while (end < s.size()) {
      char c = s[end];
      // A user-info may hold most punctuation, so only the delimiters of the authority and
      // of the surrounding text end it; ending too late only masks more.
      if (c == '/' || c == '?' || c == '#' || c == '"' || c == ' ' || c == '\t' || c == '\n' ||
          c == '\r')
        break;
      end++;
    }
    if (start == pos) {  // no scheme: nothing URL-like to mask
      pos += 3;
      continue;
    }
    out.append(s.substr(done, start - done));
    out.append(MaskURLCredentials(s.substr(start, end - start)));
    done = end;
    pos = end;
  }
  out.append(s.substr(done));
  return out;
}

}  // namespace

std::string MaskSecretsInText(std::string_view text) {
  return MaskUrlCredentialsInText(MaskJsonSecrets(text));
}

}  // namespace orvalo
