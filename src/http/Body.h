#pragma once
// One request's body and one whole answer, for servers that answer one request per connection
// (the closed disk, the simulated phone, test servers): reading a body framed by its head in
// bounded runs, and writing a complete answer with "Connection: close".
//
// Each call runs on the thread serving the connection; nothing is kept between calls. Errors
// on the connection are outcomes (false, or ignored for answers), never exceptions.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Fail.h"
#include "platform/Conn.h"

namespace vantry {

class Reader;

inline constexpr size_t kBodyRun = 4194304;  // body bytes handed to a sink at a time
inline constexpr Seconds kBodyWait{120};     // each receive of a request body

// Receives one run of body bytes; false stops the body.
using BodySink = std::function<bool(std::string_view)>;

// Reads the request body framed by head from reader (its buffered bytes first, then its
// connection, kBodyRead at a time), handing it to sink in runs of at most kBodyRun. True when
// the whole body arrived and every sink call succeeded. Bytes received before a broken
// connection still reach the sink. A body delimited by connection close is refused (false)
// without reading.
bool body(std::string_view head, Reader& reader, const BodySink& sink);
// body() with a sink that discards everything.
bool drain(std::string_view head, Reader& reader);

// The reason phrase of a status code ("Status" for one we do not name).
const char* reasonPhrase(int status);

// Writes a whole answer in one send (kSendLimit): status line, headers, Content-Length unless
// one is among the headers, "Connection: close", then the body unless method is HEAD. Send
// errors are ignored: the peer is gone either way.
void answer(Conn& c, int status, const std::vector<std::string>& headers, std::string_view body,
            std::string_view method);

}  // namespace vantry
