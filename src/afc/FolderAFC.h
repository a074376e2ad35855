#pragma once
// An AFC over a folder of this computer that stands for the app's container: paths map onto
// its "Documents" subfolder exactly as on the phone. Every path is resolved beneath the
// container (openBeneath), so no "..", absolute symlink or symlink pointing out reaches
// anything outside it. A symlink as the last name is presented as the device presents it:
// described as itself and never opened through. Used by tests and by the simulated iPhone.

#include <atomic>
#include <memory>
#include <string>

#include "afc/AFC.h"
#include "base/Fd.h"

namespace vantry {

// Run-time switches shared by every FolderAFC made over one container (the simulator flips
// them). full: space() reports no free bytes and every file write fails, as on a full disk.
struct FolderKnobs {
    std::atomic<bool> full{false};
    std::atomic<int> writeDelayMs{0};  // each write waits this long: a slow phone
};

class FolderAFC : public AFC {
  public:
    // Opens the container folder (it must exist; "Documents" below it need not). nullptr
    // when the folder cannot be opened. knobs may be null.
    static std::shared_ptr<FolderAFC> open(const std::string& container,
                                           std::shared_ptr<FolderKnobs> knobs = nullptr);
    // A factory for the closed disk: every call opens a fresh FolderAFC over container.
    static AFCFactory factory(std::string container, std::shared_ptr<FolderKnobs> knobs = nullptr);

    ~FolderAFC() override;
    FolderAFC(const FolderAFC&) = delete;
    FolderAFC& operator=(const FolderAFC&) = delete;

    std::optional<Info> info(const std::string& path) override;
    std::optional<std::pair<uint64_t, uint64_t>> space() override;
    std::optional<std::vector<std::string>> list(const std::string& path) override;
    bool makeFolder(const std::string& path) override;
    bool remove(const std::string& path) override;
    bool rename(const std::string& from, const std::string& to) override;
    std::shared_ptr<File> open(const std::string& path, uint64_t mode) override;

    struct Key {
        explicit Key() = default;
    };
    FolderAFC(Key, Fd root, std::shared_ptr<FolderKnobs> knobs);  // open() makes them

  private:
    class FolderFile;

    Fd root_;  // the container, O_PATH | O_DIRECTORY
    std::shared_ptr<FolderKnobs> knobs_;
};

}  // namespace vantry
