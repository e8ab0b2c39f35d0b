// Branch names for the checks of a caller's branch, shared by the test of the check and the
// test that compares it with git.
#pragma once

#include <string>
#include <utility>

namespace orvalo {

// Names git takes as branch names and names it refuses, each with the reason given.
inline const std::pair<std::string, std::string> kBranchNames[] = {
    {"main", ""},
    {"feature/x-1", ""},
    {"release/2.0", ""},
    {"a.b", ""},
    {"x.lock.y", ""},
    {"a./b", ""},
    {"@", ""},
    {"a@b", ""},
    {"{", ""},
    {"HEAD/x", ""},
    {"\xc3\xa9t\xc3\xa9", ""},  // bytes above ASCII are git's business, not ours
    {"-x", "it starts with '-'"},
    {"--upload-pack=touch /tmp/x", "it starts with '-'"},
    {"HEAD", "HEAD names the checked-out commit, not a branch"},
    {"main\r\nX-Injected: 1", "it holds a control character"},
    {"a\tb", "it holds a control character"},
    {"a\x7f", "it holds a control character"},
    {"a b", "it holds a space"},
    {"a~1", "it holds '~'"},
    {"a^", "it holds '^'"},
    {"a:b", "it holds ':'"},
    {"a?", "it holds '?'"},
    {"a*", "it holds '*'"},
    {"a[b", "it holds '['"},
    {"a\\b", "it holds '\\'"},
    {"a..b", "it holds \"..\""},
    {"..", "it holds \"..\""},
    {"a/..", "it holds \"..\""},
    {"a@{b", "it holds \"@{\""},
    {"@{-1}", "it holds \"@{\""},
    {"/a", "it has an empty part between '/'"},
    {"a/", "it has an empty part between '/'"},
    {"a//b", "it has an empty part between '/'"},
    {".a", "a part starts with '.'"},
    {"a/.b", "a part starts with '.'"},
    {".", "a part starts with '.'"},
    {"a/./b", "a part starts with '.'"},
    {"x.lock", "a part ends with \".lock\""},
    {"a.lock/b", "a part ends with \".lock\""},
    {"a/b.lock", "a part ends with \".lock\""},
    {"a.", "it ends with '.'"},
};

}  // namespace orvalo
