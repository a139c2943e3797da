// The command terminal: one command line per websocket connection, run as a program in a
// directory of the user's scope, its output sent back line by line.
#ifndef DIRVANE_BACKEND_WEB_COMMAND_H_
#define DIRVANE_BACKEND_WEB_COMMAND_H_

#include <string_view>

#include "backend/http/request.h"

namespace dirvane::web {

// Whether a websocket handshake comes from the page's own origin: no "Origin" header at all,
// or one whose host (with its port) equals the request's "Host", ignoring ASCII case.
bool SameOrigin(const http::Request& r);

// A client that offers this websocket subprotocol gets the lines of standard error as binary
// messages (the same bytes) and everything else as before, so that it can show the two
// streams apart. Clients that offer nothing get every line as a text message.
inline constexpr std::string_view kStreamsSubprotocol = "dirvane.streams";

}  // namespace dirvane::web

#endif  // DIRVANE_BACKEND_WEB_COMMAND_H_
