#pragma once
// The desktop's words in the texts the user sees, in one place. The program's texts were
// first written for another desktop; here its file browser is the user's own file manager,
// called by its own name, the machine is "the computer" and the tray lives in "the panel".
// The log keeps its own words, and what the phone is told never changes.
//
// Any thread may call these; the file manager's name is looked up once, on first use.

#include <optional>
#include <string>
#include <string_view>

namespace vantry::words {

inline constexpr std::string_view kProduct = "Vantry";
// Where the other desktop says "Mac".
inline constexpr std::string_view kComputer = "computer";
inline constexpr std::string_view kComputerTitle = "Computer";
// Where the other desktop says "the menu bar".
inline constexpr std::string_view kPanel = "the panel";
// The file manager when the desktop names none.
inline constexpr std::string_view kUnknownFileManager = "the file manager";

// The name of the desktop entry that opens folders by default (inode/directory, as
// `xdg-mime query default inode/directory` answers), e.g. "Files" or "Dolphin"; nullopt
// when there is none or it has no usable name. Uncached: reads the desktop's tables now.
std::optional<std::string> defaultFileManager();

// The name the texts use: defaultFileManager() as first looked up, else kUnknownFileManager.
const std::string& fileManager();

// "in Files" / "in the file manager", and "Show in Files" / "Show in the file manager".
std::string inFileManager();
std::string showInFileManager();

// Tests: the name the texts use from now on (nullopt: none known).
void setFileManagerForTesting(std::optional<std::string> name);

}  // namespace vantry::words
