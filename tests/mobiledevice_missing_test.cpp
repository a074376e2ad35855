// A machine without libimobiledevice: every function is named as missing, in lookup order, on
// every start; the phone side fails at once; the rest of the process carries on. Its own
// executable, since the binding is loaded once per process.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "afc/DeviceAFC.h"
#include "afc/FolderAFC.h"
#include "afc/MobileDevice.h"
#include "closeddisk/ClosedDisk.h"
#include "support.h"

using namespace vantry;
using namespace vantry::testing;
namespace fs = std::filesystem;

namespace {

const TempDir& gHome = testHome();

// Chosen before anything touches the binding.
const bool gChosen = MobileDevice::useLibraryForTesting("libvantry-no-such-library.so.6");

const std::string kLine =
    "AFC: MobileDevice functions missing: [\"idevice_event_subscribe\", "
    "\"idevice_new_with_options\", \"idevice_free\", \"lockdownd_client_new_with_handshake\", "
    "\"lockdownd_start_service\", \"lockdownd_service_descriptor_free\", "
    "\"lockdownd_client_free\", \"service_client_new\", \"service_send\", "
    "\"service_receive_with_timeout\", \"service_client_free\", "
    "\"afc_client_new_with_service_client\", \"afc_client_free\", \"afc_file_open\", "
    "\"afc_file_read\", \"afc_file_write\", \"afc_file_seek\", \"afc_file_close\", "
    "\"afc_get_file_info\", \"afc_get_device_info\", \"afc_read_directory\", "
    "\"afc_make_directory\", \"afc_remove_path\", \"afc_rename_path\", \"afc_dictionary_free\", "
    "\"plist_get_node_type\", \"plist_dict_get_item\", \"plist_get_string_val\", "
    "\"plist_to_xml\", \"plist_from_memory\", \"plist_new_dict\", \"plist_new_string\", "
    "\"plist_dict_set_item\", \"plist_free\"]";

TEST(MissingLibrary, NamesEveryFunctionAndKeepsThePhoneSideOff) {
    ASSERT_TRUE(gChosen);
    LogWatch log;
    EXPECT_FALSE(MobileDevice::apiComplete());
    EXPECT_EQ(MobileDevice::missingSymbols().size(), 34u);
    EXPECT_FALSE(MobileDevice::useLibraryForTesting(MobileDevice::kLibrary));

    Devices::start();
    Devices::start();
    EXPECT_EQ(log.count(" " + kLine + "\n"), 2u) << log.text();

    Devices::map().attach("00008110-000A5E3C1D2B9F01", true);  // even if told of a phone
    EXPECT_EQ(Devices::device("00008110-000A5E3C1D2B9F01"), nullptr);
    EXPECT_EQ(DeviceAFC::open("00008110-000A5E3C1D2B9F01", kAppBundle), nullptr);
    EXPECT_FALSE(ClosedDisk::create({deviceAFCFactory("00008110-000A5E3C1D2B9F01"), "/base", {}}));
    // Nothing beyond the start-up lines.
    EXPECT_EQ(log.count("\n"), 2u) << log.text();
}

TEST(MissingLibrary, EverythingElseStillWorks) {
    TempDir box("box");
    fs::create_directories(box.path() / "Documents");
    spit(box.path() / "Documents" / "a.txt", "hello");
    auto disk = ClosedDisk::create({FolderAFC::factory(box.str()), "/base", {}});
    ASSERT_TRUE(disk);
    auto afc = disk->take();
    ASSERT_TRUE(afc);
    EXPECT_EQ(afc->info("a.txt")->size, 5);
    disk->stop();
}

// Nothing in this executable (our libraries included) links libimobiledevice: with the
// binding pointed elsewhere, it is nowhere in the process.
TEST(MissingLibrary, NoBinaryNeedsTheLibrary) {
    (void)MobileDevice::apiComplete();
    std::ifstream maps("/proc/self/maps");
    std::string all{std::istreambuf_iterator<char>(maps), {}};
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.find("libimobiledevice"), std::string::npos);
}

}  // namespace
