#pragma once
// An app container on disk for targets that serve a hostile peer over a folder-backed AFC, and
// the checks that the peer reached nothing but the container's Documents folder.
//
//   <root>/outside/...              files beside the container, holding a secret token
//   <root>/phone/Library/...        the container's own files outside Documents, likewise
//   <root>/phone/Documents/...      the peer's folder: files, a subfolder, links leading out
//                                   (absolute, relative) and one looping back, and
//                                   hidden upload files, one abandoned long ago
//
// Made once per process in a private temp folder and removed with the object. One thread.
// Every folder is watched with inotify, so an input that touched nothing costs one read;
// only a touched tree is compared in full (outside) or put back (Documents). Without inotify
// every input is compared in full.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/Fd.h"

namespace vantry::fuzzing {

class Sandbox {
  public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    // The container folder a FolderAFC opens (Documents is below it).
    std::string container() const { return (root_ / "phone").string(); }

    // After an input: aborts (FUZZ_CHECK) when anything outside Documents changed or appeared,
    // or when answer holds the secret or an outside name that input did not, then puts
    // Documents back as made.
    void check(std::string_view input, std::string_view answer);

  private:
    // Stat lines of everything below dir but what lies below skip (Sandbox.cpp).
    std::string stamp(const std::filesystem::path& dir,
                      const std::filesystem::path& skip = {}) const;
    // Builds the whole tree in a new folder below base; throws when base will not hold it.
    void make(const std::filesystem::path& base);
    void makeDocuments();
    // Watches dir and every folder below it (links not followed), but not skip and below.
    void watch(const std::filesystem::path& dir, const std::filesystem::path& skip, bool outside);
    // Gives up inotify (see touched) after a failure to watch.
    void stopWatching(const std::exception& why);
    // Reads the pending events: whether any concerned the outside, or Documents.
    void touched(bool& outside, bool& documents);

    std::filesystem::path root_;
    std::filesystem::path docs_;
    std::string secret_;
    std::vector<std::string> names_;  // names only the outside has
    std::string outside_;             // root but Documents' contents, as made
    std::string documents_;           // Documents' contents, as made
    Fd notify_;
    std::unordered_set<int> outsideWatches_;
    uint64_t checks_ = 0;
};

}  // namespace vantry::fuzzing
