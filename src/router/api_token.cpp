/*
 * Obtains the API token at start-up and checks it on requests. LoadAPIToken takes it from a file
 * or from the environment value, trims it and rejects one that is blank or spans lines.
 * RequireBearerToken then installs a guard that owns the token and runs BearerTokenMatches on the
 * request's authorization value, answering with UnauthorizedReply when it does not match.
 */
#include "router/api_token.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/fs_util.h"
#include "base/unique_fd.h"
#include "models/record.h"

namespace orvalo {
namespace {

// Large enough for any token a person would configure; a bigger file is a mistake.
constexpr size_t kMaxTokenFileBytes = 64 * 1024;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// `text` without the blanks and line ends around it: a header cannot present them (they
// are dropped around its value), so a token that kept them would match no caller.
std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  return text;
}

bool SpansLines(std::string_view token) {
  return token.find_first_of("\r\n") != std::string_view::npos;
}

Result<std::string> ReadTokenFile(const std::string& path) {
  // O_NOCTTY keeps a path that names a terminal from making it the process's controlling terminal;
  // the file type is checked only after opening.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!file.valid()) return Fail(fsutil::PathError("open", path, errno));
  const int fd = file.get();
  struct stat st {};
  // The checks use the open descriptor, not the path, so they apply to the very file that is read
  // even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return Fail(fsutil::PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(fmt::format("{}: not a regular file", path));
  // Any permission bit for group or others refuses the file: 0640 & 077 leaves 040, while 0600
  // leaves 0.
  if ((st.st_mode & 077) != 0) {
    return Fail(
        fmt::format("{}: group or others may access it (mode {:04o}); make it owner-only "
                    "(chmod 600)",
                    path, st.st_mode & 07777));
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the read before any data came; it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(fsutil::PathError("read", path, errno));
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Checked after each block, so at most one block beyond the limit is ever held; exactly 65536
    // bytes still pass. Blanks around the token count too.
    if (text.size() > kMaxTokenFileBytes) {
      return Fail(fmt::format("{}: larger than {} bytes", path, kMaxTokenFileBytes));
    }
  }
  // Trimmed before the line check, so the usual newline at the end of the file is not taken for a
  // second line. The view points into `text`, hence the copy on return.
  const std::string_view token = TrimBlanks(text);
  if (token.empty()) return Fail(fmt::format("{}: the file holds no token", path));
  if (SpansLines(token)) return Fail(fmt::format("{}: the token spans several lines", path));
  return std::string(token);
}

}  // namespace

Result<std::optional<std::string>> LoadAPIToken(const std::string& tokenFile,
                                                const char* envValue) {
  // Once a file is named, its failure is final: the environment value is not tried instead.
  if (!tokenFile.empty()) {
    auto token = ReadTokenFile(tokenFile);
    if (!token) return Fail(Wrap("token file", token.error()));
    return std::optional<std::string>(std::move(*token));
  }
  // An empty optional means that no token is configured, which differs from the error for a blank
  // one.
  if (envValue == nullptr) return std::optional<std::string>();
  const std::string_view token = TrimBlanks(envValue);
  if (token.empty()) {
    return Fail(Error::WithPayload(
        fmt::format("{} is set but holds no token; set a token, or unset it to serve without one",
                    kServerTokenEnv),
        BlankTokenVariable{}));
  }
  if (SpansLines(token))
    return Fail(fmt::format("{}: the token spans several lines", kServerTokenEnv));
  return std::optional<std::string>(std::string(token));
}

bool BearerTokenMatches(std::string_view authorization, std::string_view token) {
  // Without this, a header of "Bearer " would match an empty token, since nothing would be left to
  // compare.
  if (token.empty()) return false;
  constexpr std::string_view kScheme = "bearer";
  // Also keeps the index in the loop below within the header value.
  if (authorization.size() <= kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); i++) {
    char c = authorization[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  std::string_view given = authorization.substr(kScheme.size());
  // The scheme must end here: "Bearerabc" is refused, "Bearer abc" goes on.
  if (given.empty() || (given[0] != ' ' && given[0] != '\t')) return false;
  while (!given.empty() && (given[0] == ' ' || given[0] == '\t')) given.remove_prefix(1);
  while (!given.empty() && (given.back() == ' ' || given.back() == '\t')) given.remove_suffix(1);

  // Every byte of the token is compared whatever the input, so the time spent tells
  // nothing about how much of a guess was right.
  volatile unsigned char diff = given.size() == token.size() ? 0 : 1;
  // Differences gather in `diff` with no early exit, and volatile keeps the compiler from adding
  // one. For token "abc" and given "abcd" the bytes all agree, but the differing length has
  // already set `diff` to 1.
  for (size_t i = 0; i < token.size(); i++) {
    unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff = static_cast<unsigned char>(diff | (g ^ static_cast<unsigned char>(token[i])));
  }
  return diff == 0;
}

HTTPReply UnauthorizedReply() {
  return RefusalReply(401, "未授权: 缺少或错误的访问令牌 (Authorization: Bearer <token>)");
}

void RequireBearerToken(HTTPServer& server, const std::string& prefix, std::string token) {
  server.Guard(prefix,
               [token = std::move(token)](const HTTPRequest& r) -> std::optional<HTTPReply> {
                 // nullopt lets the request through to its route; a reply ends it here.
                 if (BearerTokenMatches(r.authorization, token)) return std::nullopt;
                 return UnauthorizedReply();
               });
}

}  // namespace orvalo
