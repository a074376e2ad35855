#pragma once
// Small helpers over libplist shared by the usbmuxd client and the simulated usbmuxd: an owning
// pointer and typed reads of a node. Plain functions on nodes the caller owns; any thread.

#include <plist/plist.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "base/Fail.h"

namespace vantry {

struct PlistFree {
    void operator()(plist_t p) const { plist_free(p); }
};
// An owned property-list node.
using PlistPtr = std::unique_ptr<std::remove_pointer_t<plist_t>, PlistFree>;

// The value of an unsigned-integer node; nullopt for a missing node or another type.
inline std::optional<uint64_t> plistUint(plist_t node) {
    if (!node || plist_get_node_type(node) != PLIST_UINT) return std::nullopt;
    uint64_t v = 0;
    plist_get_uint_val(node, &v);
    return v;
}

// The text of a string node; nullopt for a missing node or another type.
inline std::optional<std::string> plistText(plist_t node) {
    if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    uint64_t length = 0;
    const char* p = plist_get_string_ptr(node, &length);
    if (!p) return std::nullopt;
    return std::string(p, length);
}

// The node as an XML property list. Throws Fail when libplist cannot write it.
inline std::string plistXml(plist_t node) {
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(node, &xml, &length);
    if (!xml) throw Fail("property list cannot be serialised");
    std::unique_ptr<char, decltype(&plist_to_xml_free)> owned(xml, plist_to_xml_free);
    return std::string(xml, length);
}

}  // namespace vantry
