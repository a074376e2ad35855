/*
 * Builds the texts that need the file manager's name at run time; the closed-disk and Wi-Fi lines
 * extend open(), so rewording it changes them too.
 */
#include "controller/Texts.h"

#include "platform/DesktopWords.h"

namespace vantry::texts {

std::string opening() {
    return "Opening " + words::inFileManager() + "…";
}

std::string open() {
    return "iPhone is open " + words::inFileManager();
}

std::string openClosedDisk() {
    return open() + " (" + std::string(words::kProduct) + " closed)";
}

std::string wifiOpenTitle() {
    return open() + " over Wi-Fi";
}

std::string returnedTitle() {
    return "iPhone is back " + words::inFileManager();
}

}  // namespace vantry::texts
