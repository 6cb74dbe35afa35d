/*
 * Looks up a device number in a mount table by comparing whole fields as text, so 8:1 does not
 * match 8:17; an unreadable table means not mounted.
 */
#include "mountinfo.h"

#include <fstream>
#include <sstream>

namespace pellmar {

bool isDeviceMounted(const std::string& mountInfoPath, unsigned major, unsigned minor)
{
    std::ifstream in(mountInfoPath);
    const std::string wanted = std::to_string(major) + ":" + std::to_string(minor);
    std::string line;
    // mountinfo: mount id, parent id, major:minor, root, mount point, ...
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, device;
        if (fields >> id >> parent >> device && device == wanted)
            return true;
    }
    return false;
}

}  // namespace pellmar
