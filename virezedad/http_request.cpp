// Reading requests: the HTTP framing (http-parser's callbacks), with every limit and refusal
// decided before a byte of a body is read.
#include <strings.h>

#include <algorithm>

#include "virezedad/http_connection.h"
#include "virezedad/node.h"

namespace virezedad {
namespace transport {
namespace {

bool _named(const std::string& field, const char* name) { return ::strcasecmp(field.c_str(), name) == 0; }

int _end_header(connection& conn) {
  if (++conn.headers > conn.server->limits.max_headers) {
    conn.refusal = 431;
    return -1;
  }
  // http-parser lets "Name :" through; a blank there could make two readers disagree on the
  // name, so it is refused as malformed.
  if (conn.field.find_first_of(" \t") != std::string::npos) {
    conn.refusal = 400;
    return -1;
  }
  if (_named(conn.field, "authorization")) {
    // A second Authorization never matches the credentials.
    conn.authorization += conn.authorization.empty() ? conn.value : ", " + conn.value;
  } else if (_named(conn.field, "content-encoding")) {
    conn.content_encoding += conn.value;
  } else if (_named(conn.field, "transfer-encoding")) {
    conn.transfer_encoding += conn.transfer_encoding.empty() ? conn.value : ", " + conn.value;
  } else if (_named(conn.field, "expect")) {
    conn.expect_continue = ::strcasecmp(conn.value.c_str(), "100-continue") == 0;
  }
  conn.field.clear();
  conn.value.clear();
  conn.in_value = false;
  return 0;
}

connection& _of(http_parser* parser) { return *static_cast<connection*>(parser->data); }

int _count_head(connection& conn, std::size_t size) {
  conn.head_bytes += size;
  if (conn.head_bytes <= conn.server->limits.max_head_bytes) return 0;
  conn.refusal = 431;
  return -1;
}

int _on_message_begin(http_parser* parser) {
  connection& conn = _of(parser);
  conn.target.clear();
  conn.authorization.clear();
  conn.content_encoding.clear();
  conn.transfer_encoding.clear();
  conn.field.clear();
  conn.value.clear();
  conn.body.clear();
  conn.in_value = conn.expect_continue = false;
  conn.head_bytes = conn.headers = 0;
  conn.at = phase::head;
  _arm(conn, conn.server->limits.head);
  return 0;
}

int _on_url(http_parser* parser, const char* data, std::size_t size) {
  connection& conn = _of(parser);
  conn.target.append(data, size);
  return _count_head(conn, size);
}

// Fields after a chunked body (trailers) are counted against the head's limit and otherwise
// ignored: credentials or codings must not change once the head has been judged.
int _on_header_field(http_parser* parser, const char* data, std::size_t size) {
  connection& conn = _of(parser);
  if (conn.at == phase::body) return _count_head(conn, size);
  if (conn.in_value && _end_header(conn) != 0) return -1;
  conn.field.append(data, size);
  return _count_head(conn, size);
}

int _on_header_value(http_parser* parser, const char* data, std::size_t size) {
  connection& conn = _of(parser);
  if (conn.at == phase::body) return _count_head(conn, size);
  conn.in_value = true;
  conn.value.append(data, size);
  return _count_head(conn, size);
}

// Counts a body of this size against the bodies being read on all connections; false when
// there is no room for it.
bool _reserve(connection& conn, std::size_t size) {
  rpc_server& server = *conn.server;
  if (server.reading_bytes - conn.reserved + size > server.limits.max_reading_bytes) return false;
  server.reading_bytes += size - conn.reserved;
  conn.reserved = size;
  if (server.reading_bytes > LARGE_CALL_BYTES) server.trim_due = true;
  return true;
}

// 0, or the status refusing the request's transfer codings: only "chunked" is understood, and
// a request whose last coding is not "chunked" has no length a reader can trust.
int _transfer_codings_refusal(const connection& conn, const http_parser& parser) {
  if (conn.transfer_encoding.empty()) return 0;
  if (!(parser.flags & F_CHUNKED)) return 400;
  std::size_t from = 0;
  while (from <= conn.transfer_encoding.size()) {
    const std::size_t comma = std::min(conn.transfer_encoding.find(',', from), conn.transfer_encoding.size());
    const std::string coding = conn.transfer_encoding.substr(from, comma - from);
    const std::size_t first = coding.find_first_not_of(" \t");
    if (first != std::string::npos &&
        !_named(coding.substr(first, coding.find_last_not_of(" \t") + 1 - first), "chunked"))
      return 501;
    from = comma + 1;
  }
  return 0;
}

// Everything that can refuse a request is decided here, before a byte of its body is read.
int _on_headers_complete(http_parser* parser) {
  connection& conn = _of(parser);
  if (conn.in_value && _end_header(conn) != 0) return -1;
  const server_limits& limits = conn.server->limits;
  const node& state = conn.server->state;
  const int codings = _transfer_codings_refusal(conn, *parser);
  if (parser->http_major != 1) conn.refusal = 505;
  else if (!check_basic_auth(conn.authorization, state.rpc.user, state.rpc.password)) conn.refusal = 401;
  else if (parser->method != HTTP_POST) conn.refusal = 405;
  else if (codings) conn.refusal = codings;
  // Nothing is inflated: a small compressed body could stand for a huge one.
  else if (!conn.content_encoding.empty() && !_named(conn.content_encoding, "identity")) conn.refusal = 415;
  else if ((parser->flags & F_CONTENTLENGTH) && parser->content_length > limits.max_body_bytes) conn.refusal = 413;
  else if ((parser->flags & F_CONTENTLENGTH) && !_reserve(conn, parser->content_length)) conn.refusal = 503;
  if (conn.refusal) return -1;
  conn.keep_alive = http_should_keep_alive(parser);
  // An HTTP/1.0 client does not know the interim reply: it sends its body unasked.
  if (conn.expect_continue && parser->http_minor >= 1) bufferevent_write(conn.events, "HTTP/1.1 100 Continue\r\n\r\n", 25);
  conn.at = phase::body;
  _arm(conn, limits.body);
  return 0;
}

// Chunked bodies are bounded here as they arrive.
int _on_body(http_parser* parser, const char* data, std::size_t size) {
  connection& conn = _of(parser);
  if (conn.body.size() + size > conn.server->limits.max_body_bytes) {
    conn.refusal = 413;
    return -1;
  }
  if (conn.body.size() + size > conn.reserved && !_reserve(conn, conn.body.size() + size)) {
    conn.refusal = 503;
    return -1;
  }
  conn.body.append(data, size);
  return 0;
}

int _on_message_complete(http_parser* parser) {
  connection& conn = _of(parser);
  // From here the body counts as a held or running call's.
  conn.release_body();
  conn.keep_alive = http_should_keep_alive(parser);
  conn.at = phase::busy;
  // Stops the parser right after this request: the next one waits for this one's reply.
  http_parser_pause(parser, 1);
  return 0;
}

const http_parser_settings SETTINGS = [] {
  http_parser_settings settings{};
  settings.on_message_begin = _on_message_begin;
  settings.on_url = _on_url;
  settings.on_header_field = _on_header_field;
  settings.on_header_value = _on_header_value;
  settings.on_headers_complete = _on_headers_complete;
  settings.on_body = _on_body;
  settings.on_message_complete = _on_message_complete;
  return settings;
}();

}  // namespace

void _process(connection& conn) {
  evbuffer* input = bufferevent_get_input(conn.events);
  if (conn.at == phase::lingering) {
    conn.dropped += evbuffer_get_length(input);
    evbuffer_drain(input, evbuffer_get_length(input));
    if (conn.peer_done || conn.dropped > conn.server->limits.max_body_bytes) _close(conn);
    return;
  }
  while (conn.at != phase::busy && conn.at != phase::held && conn.at != phase::writing &&
         conn.at != phase::closing && evbuffer_get_length(input) > 0) {
    evbuffer_iovec chunk;
    evbuffer_peek(input, -1, nullptr, &chunk, 1);
    const std::size_t used =
        http_parser_execute(&conn.parser, &SETTINGS, static_cast<const char*>(chunk.iov_base), chunk.iov_len);
    evbuffer_drain(input, used);
    const http_errno error = HTTP_PARSER_ERRNO(&conn.parser);
    if (conn.at == phase::busy) return _dispatch(conn);
    // parser.upgrade is not looked at: an Upgrade is ignored and the request answered over
    // HTTP/1.1 (the flag also outlives its request).
    if (error != HPE_OK) {
      conn.release_body();
      return _refuse(conn, conn.refusal ? conn.refusal : error == HPE_HEADER_OVERFLOW ? 431 : 400);
    }
  }
  // After the client's EOF nothing more can come: an idle or unfinished request ends here.
  if (conn.peer_done && (conn.at == phase::idle || conn.at == phase::head || conn.at == phase::body)) _close(conn);
}

}  // namespace transport
}  // namespace virezedad
