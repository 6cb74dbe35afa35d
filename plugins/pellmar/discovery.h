// Discovery of image files in the image folder and of the machine's volumes, and the refresh
// of the plug-in's device list from them.
#pragma once

#include "log_sink.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pellmar {

// Where discovery looks. The roots are injectable so tests use fake trees.
struct DiscoverySettings {
    std::string programFolder;     // ends with '/'
    std::string imageFolder;       // empty, or ends with '/'
    bool imageFolderValid = true;  // false when the configured folder was refused
    std::string imageMask = "*.img";
    std::string prefix;            // name prefix of discovered devices
    bool volumes = true;           // discover volumes as well as image files
    std::string sysfsRoot = "/sys";
    std::string devRoot = "/dev";
    std::string mountInfoPath = "/proc/self/mountinfo";
};

// Resolves an image path as device creation does: program folder, image folder, file.
// False when the result is too long or the image folder was refused (and the file is relative).
bool resolveImagePath(const DiscoverySettings& settings, const std::string& file, std::string& path);

// Names of the regular files that match the mask in the image folder, in alphabetical order
// without regard to case.
std::vector<std::string> findImageFiles(const DiscoverySettings& settings);

struct FoundVolume {
    std::string devicePath;  // under the /dev root
};

// Volumes from <sysfs>/class/block: partitions, whole disks without partitions, loop devices
// with a backing file, device-mapper and md devices; sorted by name. Devices whose node is
// missing, not a block device, read-only or inaccessible are logged as errors and skipped;
// volumes with a mounted file system (in the mount table) or held by another device (an entry
// in their holders folder) are skipped with a detail line. Nothing is opened.
std::vector<FoundVolume> findVolumes(const DiscoverySettings& settings, const LogSink& log);

// The part of the plug-in's device list that a refresh works on. Called under the list lock.
class RefreshTarget {
public:
    virtual ~RefreshTarget() = default;
    virtual void clearPresent() = 0;
    virtual bool hasDeviceWithFile(const std::string& file) = 0;
    virtual bool hasDeviceNamed(const std::string& name) = 0;
    // Adds a present descriptor with buffering "no" and clustered "no"; false when out of memory.
    virtual bool addDevice(const std::string& name, uint32_t header, const std::string& file) = 0;
    // For each descriptor whose present flag is clear: it is marked present when keep returns
    // true for it. keep gets the descriptor's open state and its file parameter (or null).
    virtual void markPresent(const std::function<bool(bool open, const char* file)>& keep) = 0;
    virtual void dropAbsent() = 0;
};

// Lowest-numbered free name: the prefix followed by the decimal number from 0 up.
std::string nextDeviceName(RefreshTarget& list, const std::string& prefix);

// The refresh: images, then volumes (each offered as a raw volume, with the raw header), then keep the devices that are open or whose file still
// exists, and drop the rest.
void refreshDevices(const DiscoverySettings& settings, RefreshTarget& list, const LogSink& log);

}  // namespace pellmar
