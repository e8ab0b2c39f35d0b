/*
 * Looks a name up among the embedded files and turns a hit into a 200 reply and a miss into a 404;
 * a separate redirect leads to the page itself.
 */
#include "router/docs.h"

#include "router/embedded_docs.h"

namespace orvalo {
namespace {

// Suffixes are compared case-sensitively, and a name matching none is served as plain text.
const char* ContentType(std::string_view name) {
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".json")) return "application/json; charset=utf-8";
  if (name.ends_with(".png")) return "image/png";
  return "text/plain; charset=utf-8";
}

}  // namespace

std::optional<StaticFile> FindDoc(std::string_view name) {
  if (name.empty()) name = "index.html";
  // Names must match exactly, so a path outside the embedded set finds nothing.
  for (const EmbeddedFile& f : EmbeddedDocFiles()) {
    if (f.name == name) return StaticFile{ContentType(name), f.data};
  }
  return std::nullopt;
}

HTTPReply ServeDocs(std::string_view name) {
  std::optional<StaticFile> file = FindDoc(name);
  if (!file) return HTTPReply{404, "text/plain", "404 page not found"};
  return HTTPReply{200, std::string(file->contentType), std::string(file->data)};
}

HTTPReply RedirectToDocs() {
  HTTPReply reply{302, "text/html; charset=utf-8",
                  std::string("<a href=\"") + kDocsPagePath + "\">Found</a>.\n"};
  // Clients follow this header; the link in the body serves those that do not.
  reply.headers.emplace_back("Location", kDocsPagePath);
  return reply;
}

}  // namespace orvalo
