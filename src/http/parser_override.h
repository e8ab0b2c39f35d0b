// The server's own callbacks in RESTinio's HTTP parser: RESTinio builds its parser
// settings from the method mapper of the server's traits, so a mapper of our own
// (WatchedHttpMethods, used by http_connection.h) lets the create_parser_settings<> below
// replace RESTinio's callbacks for this server only. Each callback does the server's part
// and then calls RESTinio's own:
//   - every byte of the head (request line, fields, trailers) is counted against
//     kMaxHeadBytes;
//   - the complete head is handed to the connection's HeadJudge before any byte of the
//     body is read, and the verdict decides whether the body is kept, dropped as it
//     arrives, or never read;
//   - a kept body is charged to the body budget (a chunked body as its buffer grows) and
//     cut off, with its connection, past the request limit or the budget;
//   - the connection's deadlines move on with the message (head started, body started,
//     message read).
// The callbacks find their connection through the current slot (http_connection.h).
//
// This header must be included wherever the server's RESTinio types are instantiated
// (http_connection.h does), so that the settings below are the ones the parser gets.
#pragma once

#include <http_parser.h>

#include <cstddef>
#include <restinio/all.hpp>

namespace orvalo::serving {

// The server's own method mapper, only so that the parser callbacks of
// create_parser_settings<WatchedHttpMethods> below replace RESTinio's for this server.
struct WatchedHttpMethods : restinio::default_http_methods_t {};

// The parser callbacks, in the order http_parser calls them; each returns 0 to go on,
// -1 to drop the connection (RESTinio closes it without a reply), and OnHeadersComplete 1
// for a request whose body is not to be read.
int OnMessageBegin(http_parser* parser);
int OnUrl(http_parser* parser, const char* at, size_t length);
int OnHeaderField(http_parser* parser, const char* at, size_t length);
int OnHeaderValue(http_parser* parser, const char* at, size_t length);
int OnHeadersComplete(http_parser* parser);
int OnChunkHeader(http_parser* parser);
int OnBody(http_parser* parser, const char* at, size_t length);
void OnMessageRead(http_parser* parser);

}  // namespace orvalo::serving

namespace restinio::impl {

template <>
inline http_parser_settings create_parser_settings<orvalo::serving::WatchedHttpMethods>() noexcept {
  http_parser_settings settings = create_parser_settings<restinio::default_http_methods_t>();
  settings.on_message_begin = orvalo::serving::OnMessageBegin;
  settings.on_url = orvalo::serving::OnUrl;
  settings.on_header_field = orvalo::serving::OnHeaderField;
  settings.on_header_value = orvalo::serving::OnHeaderValue;
  settings.on_headers_complete = orvalo::serving::OnHeadersComplete;
  settings.on_chunk_header = orvalo::serving::OnChunkHeader;
  settings.on_body = orvalo::serving::OnBody;
  settings.on_message_complete = [](http_parser* parser) -> int {
    const int rc = restinio_message_complete_cb<orvalo::serving::WatchedHttpMethods>(parser);
    orvalo::serving::OnMessageRead(parser);
    return rc;
  };
  return settings;
}

}  // namespace restinio::impl
