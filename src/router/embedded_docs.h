// The documentation page's files, compiled into the program by the build
// (cmake/EmbeddedDocs.cmake): the page itself, its "swagger-initializer.js" and the API
// description "doc.json". The data is static and read-only.
#pragma once

#include <span>
#include <string_view>

namespace orvalo {

struct EmbeddedFile {
  std::string_view name;  // e.g. "index.html"
  std::string_view data;
};

std::span<const EmbeddedFile> EmbeddedDocFiles();

// True when the build could not fetch the page and embedded a plain fallback page.
bool EmbeddedDocsAreFallback();

}  // namespace orvalo
