#pragma once
// The user defaults: one JSON object in <config>/settings.json (base/Places.h: normally
// ~/.config/vantry, a folder of mode 0700), read afresh on every call and rewritten whole on
// every change.
//
// Any thread may call any member. One process-wide lock serialises every read and write of
// every Settings object, so concurrent setters never lose each other's keys. A write goes to a
// temporary file in the same folder (mode 0600), is synced and renamed over the old file, so a
// crash leaves either the old or the new settings, never half of them.
//
// A file that is not JSON or not an object is moved aside as "settings.json.damaged-<time>"
// and the defaults are used. A known key holding the wrong type is dropped the same way (the
// file as it was is kept aside, the other keys stay); that key then reads as its default.
// Getters never throw; a setter that cannot write logs why and leaves the file as it was.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantry {

// Keys, as the defaults know them.
inline constexpr std::string_view kFastCopyFolder = "fastCopyFolder";  // list of text
inline constexpr std::string_view kLastWireless = "lastWireless";      // [serial, fp, hosts]
inline constexpr std::string_view kPhoneNames = "phoneNames";          // [serial, name]...
inline constexpr std::string_view kSlowCableTold = "slowCableTold";    // list of serials
inline constexpr std::string_view kLoginItemSet = "loginItemSet";      // Boolean
inline constexpr std::string_view kMountFolder = "mountFolder";        // text: a path

class Settings {
  public:
    // The file at path; its folder is made on the first write (0700, also its missing
    // parents).
    explicit Settings(std::string path);

    // The user's settings file (configDir() + "/settings.json").
    static Settings& shared();

    const std::string& path() const { return path_; }

    // Absent when the key is missing or holds another type.
    std::optional<std::string> text(std::string_view key) const;
    std::optional<bool> flag(std::string_view key) const;
    std::optional<std::vector<std::string>> texts(std::string_view key) const;

    void setText(std::string_view key, const std::string& value);
    void setFlag(std::string_view key, bool value);
    void setTexts(std::string_view key, const std::vector<std::string>& value);
    void remove(std::string_view key);

    // Appends value to the list under key unless it is already there, in one locked
    // read-modify-write (a list that only grows, such as "slowCableTold"). True if added.
    bool addText(std::string_view key, const std::string& value);

  private:
    std::string path_;
};

}  // namespace vantry
