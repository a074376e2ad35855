#pragma once
// Multistatus answers as a WebDAV server writes them, for suites that feed them to a parser or
// serve them.

#include <cstdint>
#include <string>

namespace vantry::testing {

inline std::string response(const std::string& href, const std::string& props) {
    return "<D:response><D:href>" + href + "</D:href><D:propstat><D:prop>" + props +
           "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>\n";
}
inline std::string file(const std::string& href, int64_t size = 1) {
    return response(href, "<D:resourcetype/><D:getcontentlength>" + std::to_string(size) +
                              "</D:getcontentlength>");
}
inline std::string folder(const std::string& href) {
    return response(href, "<D:resourcetype><D:collection/></D:resourcetype>");
}
inline std::string multistatus(const std::string& responses) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">\n" +
           responses + "</D:multistatus>";
}

}  // namespace vantry::testing
