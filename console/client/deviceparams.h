// CDeviceParams: one device's result values of a list or add reply, keyed by the service's result keys.
#pragma once

#include <array>
#include <cstddef>
#include <string>

class CDeviceParams {
public:
    enum Field : std::size_t {
        DeviceName, DeviceType, DeviceId, TargetName, DeviceShareMode, ScsiInquiry, ScsiAdapter, ScsiBus,
        ScsiTarget, ScsiLun, Size, Format, File, Header, Type, FieldCount
    };
    // The field of an exact (case-sensitive) result key; FieldCount for any other key.
    static Field FieldOfKey(const std::string& key);
    static const char* KeyOfField(Field field);

    std::string& operator[](Field f) { return m_values[f]; }
    const std::string& operator[](Field f) const { return m_values[f]; }
    bool Empty() const;
    void Clear() { m_values = {}; }

    // Orders records by DeviceType, compared exactly, then DeviceName, compared without regard to case.
    static int CompareKeys(const CDeviceParams& a, const CDeviceParams& b);
    struct Less {
        bool operator()(const CDeviceParams& a, const CDeviceParams& b) const { return CompareKeys(a, b) < 0; }
    };

private:
    std::array<std::string, FieldCount> m_values;
};
