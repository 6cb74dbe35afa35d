// The device base: identity, description, and LUN decoding.
#include "device.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "loginpriv.h"
#include "target.h"

namespace {
// Shared by devices and permissions on whatever thread creates them; the atomic add hands two
// simultaneous callers different numbers.
std::atomic<uint32_t> g_nextObjectId{1};

// Byte 0 of the field becomes the lowest byte of the number, so the LUN bytes 00 05 01 00 00 00 00
// 00 are logged as 0x10500. decodeLun uses it for its error line alone.
uint64_t lunAsNumber(const uint8_t lun[8])
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | lun[i];
    return v;
}
} // namespace

uint32_t nextObjectId()
{
    uint32_t id = g_nextObjectId.fetch_add(1);
    return id != 0 ? id : g_nextObjectId.fetch_add(1);   // never 0, also after a wrap
}

void restartObjectIds()
{
    g_nextObjectId.store(1);
}

iScsiDevice::iScsiDevice(iScsiServer* server, const char* name, const List* options)
    : m_server(server), m_name(name), m_id(nextObjectId())
{
    LOGIN_ASSERT_TEXT(server != 0, "server != 0");
    if (options) {
        // The list is a ring through its head, so the walk ends on reaching options again. New
        // pairs are inserted, so the caller's list keeps its own items.
        for (const ListItem* item = options->m_next; item != options; item = item->m_next) {
            auto* pair = static_cast<const NameValue*>(item);
            m_options.insert(new NameValue(pair->m_name, pair->m_value));
        }
    }
}

iScsiDevice::~iScsiDevice()
{
    // The kinds close and delete their target first (dropTarget); close() cannot run from here.
    LOGIN_ASSERT_TEXT(!m_target, "!m_target");
    delete m_target;
    m_target = nullptr;
}

void iScsiDevice::dropTarget()
{
    if (m_target) {
        iScsiTarget* target = m_target;
        target->close();
        delete target;
        m_target = nullptr;
    }
}

void iScsiDevice::describe(List& result, String& message)
{
    char id[16];
    std::snprintf(id, sizeof id, "0x%x", m_id);
    result.insert(new NameValue(String("DeviceName"), m_name));
    result.insert(new NameValue(String("DeviceId"), String(id)));
    if (m_type.length() > 0)
        result.insert(new NameValue(String("DeviceType"), m_type));
    if (m_target)
        m_target->describe(result);
    for (ListItem* item = m_options.m_next; item != &m_options; item = item->m_next) {
        auto* pair = static_cast<NameValue*>(item);
        result.insert(new NameValue(pair->m_name, pair->m_value));
    }
    char line[256];
    int n = std::snprintf(line, sizeof line, "[0x%x]: '%s'", m_id, m_name.text());
    // snprintf returns the length it wanted, not what fitted; the target part is added only if the
    // first part fitted whole, which keeps line + n inside the buffer.
    if (n >= 0 && size_t(n) < sizeof line && m_target && m_target->name().length() > 0)
        n += std::snprintf(line + n, sizeof line - size_t(n), " accesible as target '%s'", m_target->name().text());
    size_t used = std::strlen(line);
    // Makes room for the newline: a cut line has 255 characters, so used drops to 254, the newline
    // goes to line[254] and the terminator to line[255].
    if (used >= sizeof line - 1)
        used = sizeof line - 2;
    line[used] = '\n';
    line[used + 1] = '\0';
    message.append(String(line));
}

// The outputs are zeroed first and stay 0 on a false return. Bytes 2 to 7 must be zero, then the
// top two bits of byte 0 select the layout.
bool iScsiDevice::decodeLun(const uint8_t lun[8], int& bus, int& target, int& lunNumber)
{
    bus = target = lunNumber = 0;
    for (int i = 2; i < 8; ++i) {
        if (lun[i] != 0) {
            loginLog(LCH_SCSI, LLEVEL_ALWAYS, "*ERROR* Multilevel LUN 0x%" PRIx64 " is not supported!", lunAsNumber(lun));
            return false;
        }
    }
    switch (lun[0] >> 6) {
    case 0:
        bus = lun[0] & 0x3f;
        lunNumber = lun[1];
        loginLog(LCH_SCSI, 2, "Peripheral device addressing LUN: Bus %d, Target %d, Lun %d", bus, target, lunNumber);
        return true;
    case 1:
        // The low six bits of byte 0 are the upper part of a 14-bit LUN: 41 00 means LUN 256 and
        // is refused, 40 05 is LUN 5.
        if (lun[0] & 0x3f) {
            loginLog(LCH_SCSI, LLEVEL_ALWAYS, "*ERROR* Flat space addressing LUN %d > 255!",
                     (lun[0] & 0x3f) << 8 | lun[1]);
            return false;
        }
        lunNumber = lun[1];
        loginLog(LCH_SCSI, 2, "Flat space addressing LUN: Bus %d, Target %d, Lun %d", bus, target, lunNumber);
        return true;
    case 2:
        // For example 83 45 gives target 3 (0x83 & 0x3f), bus 2 (0x45 >> 5) and LUN 5 (0x45 &
        // 0x1f).
        target = lun[0] & 0x3f;
        bus = lun[1] >> 5;
        lunNumber = lun[1] & 0x1f;
        loginLog(LCH_SCSI, 2, "Logical unit addressing LUN: Bus %d, Target %d, Lun %d", bus, target, lunNumber);
        return true;
    default:
        loginLog(LCH_SCSI, LLEVEL_ALWAYS, "*ERROR* Extended logical unit addressing LUNs is not supported!");
        return false;
    }
}
