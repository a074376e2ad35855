#pragma once
// The phone's file-sharing service as libimobiledevice speaks it once house_arrest has vended
// an app's container: AFC packets ("CFA6LPAA" header, little-endian fields) on one stream.
// Every path is resolved inside the container through FolderAFC, so no path of any form
// ("..", links, NUL, absolute) reaches anything outside it.

#include <memory>

#include "afc/AFC.h"
#include "platform/Conn.h"

namespace vantry::sim {

// Answers AFC requests on conn until the peer closes, a packet cannot be framed, or conn is
// cancelled. Bad requests get an error status; nothing here throws. container is a FolderAFC
// over the app's container folder (device paths "/Documents/..." map onto it).
void serveAfc(Conn& conn, const std::shared_ptr<AFC>& container);

}  // namespace vantry::sim
