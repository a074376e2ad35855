#pragma once
// vantry-cli's one-off phone commands: `folders [PHONE-FOLDER]` lists a folder of the disk,
// `mkdir PHONE-FOLDER` makes one. Each opens the phone on the cable by itself (greeting, the
// saved password's proof, START) rather than through a running controller.
//
// Everything runs on the calling thread and blocks for network I/O. A PHONE-FOLDER is a
// "/"-separated path below the disk's top; "." and ".." pieces are refused.

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace vantry {

class Route;

// A route to the phone on the cable with its disk open under the saved password's proof, or
// nullptr with why set to a sentence for the user (no phone, not trusted, Vantry closed,
// not paired yet, the disk off...). Blocks for a few seconds at most per exchange.
std::shared_ptr<Route> openPhone(std::string& why);

// args are the words after the command's name. Exit statuses: 0 done, 1 the phone could not
// be reached or refused, 2 a wrong argument (named on err with the command's usage).
// Output goes to out, messages to err; the short forms use std::cout and std::cerr.
int foldersCommand(const std::vector<std::string>& args);
int mkdirCommand(const std::vector<std::string>& args);
int foldersCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int mkdirCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The folder's entries on out, one a line: "name/" for a folder, "name  <bytes>" for a file.
// Exit status as above; a failure's sentence goes to err.
int printFolder(const std::shared_ptr<Route>& route, const std::vector<std::string>& folder,
                std::ostream& out, std::ostream& err);

}  // namespace vantry
