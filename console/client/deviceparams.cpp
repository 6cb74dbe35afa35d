#include "console/client/deviceparams.h"

#include <strings.h>

namespace {

const char* const kKeys[CDeviceParams::FieldCount] = {
    "DeviceName", "DeviceType", "DeviceId", "TargetName", "DeviceShareMode", "ScsiInquiry", "ScsiAdapter", "ScsiBus",
    "ScsiTarget", "ScsiLun",    "size",     "format",     "file",            "header",      "type",
};

}  // namespace

CDeviceParams::Field CDeviceParams::FieldOfKey(const std::string& key) {
    for (std::size_t i = 0; i < FieldCount; ++i)
        if (key == kKeys[i]) return static_cast<Field>(i);
    return FieldCount;
}

const char* CDeviceParams::KeyOfField(Field field) { return field < FieldCount ? kKeys[field] : ""; }

bool CDeviceParams::Empty() const {
    for (const auto& value : m_values)
        if (!value.empty()) return false;
    return true;
}

int CDeviceParams::CompareKeys(const CDeviceParams& a, const CDeviceParams& b) {
    int byType = a[DeviceType].compare(b[DeviceType]);
    if (byType != 0) return byType < 0 ? -1 : 1;
    int byName = strcasecmp(a[DeviceName].c_str(), b[DeviceName].c_str());
    return byName < 0 ? -1 : byName > 0 ? 1 : 0;
}
