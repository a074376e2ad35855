#pragma once
// The phone's file-sharing service as libimobiledevice speaks it once house_arrest has vended
// an app's container: AFC packets ("CFA6LPAA" header, little-endian fields) on one stream.
// Every path is resolved inside the container through FolderAFC, so no path of any form
// ("..", links, NUL, absolute) reaches anything outside it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "afc/AFC.h"
#include "platform/Conn.h"

namespace vantry::sim {

// Answers AFC requests on conn until the peer closes, a packet cannot be framed, or conn is
// cancelled. Bad requests get an error status; nothing here throws. container is a FolderAFC
// over the app's container folder (device paths "/Documents/..." map onto it).
//
// Runs on the calling thread, blocking, until the end; open files are closed when it returns.
// A packet that cannot be framed (bad magic, impossible or oversized lengths) cancels conn,
// since nothing after it can be found again.
void serveAfc(Conn& conn, const std::shared_ptr<AFC>& container);

// The wire: a packet is a 40-byte header, then this_length - 40 bytes of header payload
// (fixed arguments, NUL-terminated paths), then entire_length - this_length bytes of data.
namespace afcwire {

inline constexpr std::string_view kMagic = "CFA6LPAA";
inline constexpr size_t kHeaderSize = 40;

// Operations, as the device numbers them.
enum Op : uint64_t {
    opStatus = 0x01,
    opData = 0x02,
    opReadDir = 0x03,
    opRemovePath = 0x08,
    opMakeDir = 0x09,
    opGetFileInfo = 0x0A,
    opGetDevInfo = 0x0B,
    opFileOpen = 0x0D,
    opFileOpenRes = 0x0E,
    opFileRead = 0x0F,
    opFileWrite = 0x10,
    opFileSeek = 0x11,
    opFileTell = 0x12,
    opFileTellRes = 0x13,
    opFileClose = 0x14,
    opRenamePath = 0x18,
};

// Status codes carried by opStatus (libimobiledevice's afc_error_t).
enum Status : uint64_t {
    success = 0,
    unknownError = 1,  // libimobiledevice reads it as "directory not empty" after a remove
    headerInvalid = 2,
    noResources = 3,
    readError = 4,
    writeError = 5,
    invalidArg = 7,
    notFound = 8,
    isDir = 9,
    permDenied = 10,
    tooMuchData = 13,
    notSupported = 15,
    exists = 16,
    noSpace = 18,
};

// Limits on what one peer may make us hold.
inline constexpr uint64_t kMaxHeadPayload = 64 << 10;
inline constexpr uint64_t kMaxData = 64 << 20;
inline constexpr uint64_t kMaxReadAnswer = 16 << 20;  // a longer FILE_READ gets fewer bytes
inline constexpr size_t kMaxHandles = 256;            // open files per connection
inline constexpr size_t kMaxPath = 1024;              // bytes, as on the device
inline constexpr size_t kMaxName = 255;

}  // namespace afcwire

}  // namespace vantry::sim
