#include "discovery.h"

#include "mountinfo.h"
#include "paths.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace pellmar {
namespace {

// Header for volumes that are not mounted: sector 0 of the disk then lies 65536 bytes, or 128
// sectors, into the volume.
constexpr uint32_t kRawVolumeHeader = 65536;

bool exists(const std::string& path)
{
    struct stat st{};
    return stat(path.c_str(), &st) == 0;
}

// A file that is missing or unreadable gives an empty string, so callers test only the text.
std::string readFirstLine(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

std::string lowered(std::string text)
{
    // The cast to unsigned char is needed because tolower is undefined for negative char values
    // other than EOF.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Names of a folder's entries in alphabetical order without regard to case.
std::vector<std::string> listFolder(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return names;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(std::move(name));
    }
    closedir(dir);
    // Names that differ only in case fall back to an exact comparison, so "A.img" comes before
    // "a.img" whatever order readdir gives.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        std::string la = lowered(a), lb = lowered(b);
        return la != lb ? la < lb : a < b;
    });
    return names;
}

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Which entries of /sys/class/block are volumes.
bool isVolume(const std::string& block, const std::string& name)
{
    const std::string entry = block + "/" + name;
    if (exists(entry + "/partition"))
        return true;
    // Loop devices can exist with nothing attached; only a backing file makes one a volume.
    if (startsWith(name, "loop"))
        return !readFirstLine(entry + "/loop/backing_file").empty();
    if (exists(entry + "/dm") || exists(entry + "/md"))
        return true;
    // A whole disk of real hardware whose space is not divided into partitions.
    if (!exists(entry + "/device"))
        return false;
    // Partitions appear as subfolders of their disk, such as sda/sda1/partition. One is enough to
    // rule out the whole disk, since the partitions are listed by themselves.
    for (const std::string& child : listFolder(entry))
        if (exists(entry + "/" + child + "/partition"))
            return false;
    return true;
}

}  // namespace

bool resolveImagePath(const DiscoverySettings& settings, const std::string& file, std::string& path)
{
    // An absolute file replaces the folders before it, so a refused image folder does not matter
    // to it.
    if (!settings.imageFolderValid && !isAbsolutePath(file))
        return false;
    path.clear();
    // Each step joins or restarts the path: "/opt/app/", "img/" and "a.img" give
    // "/opt/app/img/a.img", while an absolute image folder discards the program folder. On failure
    // path holds the part built so far.
    return appendPath(path, settings.programFolder) && appendPath(path, settings.imageFolder) &&
           appendPath(path, file);
}

std::vector<std::string> findImageFiles(const DiscoverySettings& settings)
{
    std::vector<std::string> found;
    std::string pattern;
    if (!resolveImagePath(settings, settings.imageMask, pattern))
        return found;
    // mask is a view into pattern, so pattern must stay unchanged until the loop ends.
    std::string_view mask = fileNamePart(pattern);
    std::string folder = pattern.substr(0, pattern.size() - mask.size());
    for (const std::string& name : listFolder(folder.empty() ? "." : folder)) {
        struct stat st{};
        if (!matchMask(mask, name) || stat((folder + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        found.push_back(name);
    }
    return found;
}

std::vector<FoundVolume> findVolumes(const DiscoverySettings& settings, const LogSink& log)
{
    std::vector<FoundVolume> volumes;
    const std::string block = settings.sysfsRoot + "/class/block";
    for (const std::string& name : listFolder(block)) {
        if (!isVolume(block, name))
            continue;
        const std::string entry = block + "/" + name;
        std::string node = name;
        std::replace(node.begin(), node.end(), '!', '/');
        FoundVolume volume;
        volume.devicePath = settings.devRoot + "/" + node;
        log(LogKind::Detail, "List_RefreshVolumes",
            formatText("Found volume '%s', no mount point.\n", volume.devicePath.c_str()));
        struct stat st{};
        unsigned major = 0, minor = 0;
        bool usable = stat(volume.devicePath.c_str(), &st) == 0 && S_ISBLK(st.st_mode) &&
                      access(volume.devicePath.c_str(), R_OK | W_OK) == 0 && readFirstLine(entry + "/ro") != "1" &&
                      std::sscanf(readFirstLine(entry + "/dev").c_str(), "%u:%u", &major, &minor) == 2;
        if (!usable) {
            log(LogKind::Error, "List_RefreshVolumes",
                formatText("Cannot open the volume '%s'.\n", volume.devicePath.c_str()));
            continue;
        }
        // A volume with a mounted file system, or one that another device holds (device mapper, RAID),
        // can never be opened exclusively; it is not offered.
        if (isDeviceMounted(settings.mountInfoPath, major, minor)) {
            log(LogKind::Detail, "List_RefreshVolumes",
                formatText("The volume '%s' is mounted; it is not offered.\n", volume.devicePath.c_str()));
            continue;
        }
        std::vector<std::string> holders = listFolder(entry + "/holders");
        if (!holders.empty()) {
            log(LogKind::Detail, "List_RefreshVolumes",
                formatText("The volume '%s' is held by '%s'; it is not offered.\n", volume.devicePath.c_str(),
                           holders.front().c_str()));
            continue;
        }
        volumes.push_back(std::move(volume));
    }
    return volumes;
}

// Gaps are filled first: with numbers 0 and 2 taken, the result ends in 1. Nothing is reserved, so
// the device must be added before the next name is asked for.
std::string nextDeviceName(RefreshTarget& list, const std::string& prefix)
{
    // Bounded: every taken number belongs to one descriptor.
    for (unsigned n = 0;; ++n) {
        std::string name = prefix + std::to_string(n);
        if (!list.hasDeviceNamed(name))
            return name;
    }
}

void refreshDevices(const DiscoverySettings& settings, RefreshTarget& list, const LogSink& log)
{
    list.clearPresent();
    for (const std::string& file : findImageFiles(settings)) {
        if (list.hasDeviceWithFile(file))
            continue;
        std::string name = nextDeviceName(list, settings.prefix);
        log(LogKind::Notice, "List_RefreshPellmars",
            formatText("Adding device '%s' for image file '%s'.\n", name.c_str(), file.c_str()));
        list.addDevice(name, 0, file);
    }
    if (settings.volumes) {
        for (const FoundVolume& volume : findVolumes(settings, log)) {
            if (list.hasDeviceWithFile(volume.devicePath))
                continue;
            std::string name = nextDeviceName(list, settings.prefix);
            log(LogKind::Notice, "List_RefreshVolumes",
                formatText("Adding device '%s' for volume '%s'.\n", name.c_str(), volume.devicePath.c_str()));
            list.addDevice(name, kRawVolumeHeader, volume.devicePath);
        }
    }
    list.markPresent([&](bool open, const char* file) {
        if (open)
            return true;
        std::string path;
        return file && resolveImagePath(settings, file, path) && exists(path);
    });
    list.dropAbsent();
}

}  // namespace pellmar
