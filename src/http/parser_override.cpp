#include "http/parser_override.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <string>

#include "http/http_connection.h"

namespace orvalo::serving {
namespace {

using restinio::impl::http_parser_ctx_t;

http_parser_ctx_t& ParserContext(http_parser* parser) {
  return *reinterpret_cast<http_parser_ctx_t*>(parser->data);
}

SteadyTime Now() { return std::chrono::steady_clock::now(); }

// Counts `length` more bytes of the current request's head; false past the limit.
bool CountHead(size_t length) {
  ConnectionSlot* slot = tlsCurrentSlot;
  if (slot == nullptr) return false;
  slot->headBytes += length;
  return slot->headBytes <= kMaxHeadBytes;
}

}  // namespace

int OnMessageBegin(http_parser*) {
  ConnectionSlot* slot = tlsCurrentSlot;
  if (slot == nullptr) return -1;  // a connection without a slot cannot be accounted for
  slot->BeginMessage();
  slot->watched->HeadStarted(Now());
  return 0;
}

int OnUrl(http_parser* parser, const char* at, size_t length) {
  if (!CountHead(length)) return -1;
  return restinio::impl::restinio_url_cb(parser, at, length);
}

int OnHeaderField(http_parser* parser, const char* at, size_t length) {
  if (!CountHead(length)) return -1;
  return restinio::impl::restinio_header_field_cb(parser, at, length);
}

int OnHeaderValue(http_parser* parser, const char* at, size_t length) {
  if (!CountHead(length)) return -1;
  return restinio::impl::restinio_header_value_cb(parser, at, length);
}

int OnHeadersComplete(http_parser* parser) {
  ConnectionSlot* slot = tlsCurrentSlot;
  if (slot == nullptr) return -1;
  http_parser_ctx_t& ctx = ParserContext(parser);
  // From here on, fields are chunked trailers.
  ctx.m_leading_headers_completed = true;
  // A protocol upgrade is not offered: such a request is an ordinary one (and its body,
  // if any, is read like any other).
  parser->upgrade = 0;
  try {
    slot->tracker->judge()->JudgeHead(*slot, *parser, ctx.m_header);
  } catch (...) {
    return -1;
  }
  const bool chunked = (parser->flags & F_CHUNKED) != 0;
  const bool sized = parser->content_length != ULLONG_MAX && parser->content_length > 0;
  switch (slot->body) {
    case BodyUse::kNone:
      return 1;  // the request ends with its head; its body is never read
    case BodyUse::kDrop:
      slot->watched->BodyStarted(Now());
      return 0;
    case BodyUse::kKeep:
      break;
  }
  if (chunked || sized) slot->watched->BodyStarted(Now());
  // RESTinio's own: reserves the announced length (charged to the budget by the judge).
  return restinio::impl::restinio_headers_complete_cb(parser);
}

int OnChunkHeader(http_parser* parser) {
  // The chunks of a body are kept as one buffer (OnBody); where each began is of no use to
  // any route, so RESTinio's list of them is not kept: a body of many small chunks holds
  // nothing but its bytes.
  ConnectionSlot* slot = tlsCurrentSlot;
  if (slot == nullptr) return -1;
  (void)parser;
  return 0;
}

int OnBody(http_parser* parser, const char* at, size_t length) {
  ConnectionSlot* slot = tlsCurrentSlot;
  if (slot == nullptr) return -1;
  if (slot->body != BodyUse::kKeep) return 0;
  http_parser_ctx_t& ctx = ParserContext(parser);
  if ((parser->flags & F_CHUNKED) != 0) {
    // A chunked body is held in a buffer that grows as it arrives; a larger buffer is
    // charged before it is made, for what it adds to the one it replaces, so a body is
    // charged once for the bytes it may hold (at most the request limit). Past the per
    // request limit or the budget the connection is cut off.
    const uint64_t limit = slot->tracker->judge()->MaxBodyBytes();
    const uint64_t need = static_cast<uint64_t>(ctx.m_body.size()) + length;
    if (need > limit) return -1;
    if (need > ctx.m_body.capacity()) {
      const uint64_t capacity = std::min<uint64_t>(
          std::max<uint64_t>({need, 2 * static_cast<uint64_t>(ctx.m_body.capacity()), 4096}),
          limit);
      const uint64_t added = capacity - std::min(capacity, slot->bufferCharged);
      if (!slot->share.Grow(added)) return -1;
      slot->bufferCharged += added;
      try {
        // Made at its size (a reserve of the buffer itself may round it up).
        std::string grown;
        grown.reserve(capacity);
        grown.append(ctx.m_body);
        ctx.m_body.swap(grown);
      } catch (...) {
        return -1;
      }
    }
  }
  return restinio::impl::restinio_body_cb(parser, at, length);
}

void OnMessageRead(http_parser*) {
  if (ConnectionSlot* slot = tlsCurrentSlot) slot->watched->MessageRead(Now());
}

}  // namespace orvalo::serving
