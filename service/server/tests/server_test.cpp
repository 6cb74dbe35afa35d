/*
 * Checks the server's shared tables: address slots, session numbers, exported devices with their
 * targets, and plug-ins. A fake device that does nothing stands in for real hardware, so entries
 * can be added and looked up without I/O or network traffic. Calls that work on slots or list
 * targets are made with the server's lock held by the test, while registering devices and plug-ins
 * is done without it.
 */
#include "server.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <cstring>
#include <set>
#include <string>

#include "device.h"
#include "plugin.h"
#include "session.h"
#include "target.h"

namespace {

class FakeDevice : public iScsiDevice {
public:
    FakeDevice(iScsiServer* server, const char* name, const char* type) : iScsiDevice(server, name, nullptr)
    {
        setType(type);
    }
    // Releases the target while the object is still a FakeDevice, before the base class destructor
    // runs.
    ~FakeDevice() override { dropTarget(); }
    bool open() override { return true; }
    void close() override {}
    void processCmd(iScsiTask*) override {}
    void registerSession(iScsiSession*) override {}
    void unregisterSession(iScsiSession*) override {}
    void setAddress(uint8_t last)
    {
        std::memset(m_scsiAddress, 0, sizeof m_scsiAddress);
        m_scsiAddress[3] = last;
        // The address bytes alone are not enough; this flag marks them as filled in.
        m_scsiAddressKnown = true;
    }
    void option(const char* name, const char* value) { m_options.insert(new NameValue(name, value)); }
};

sockaddr_in address(const char* ip, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Port and address are stored in network byte order, as the socket structures require.
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// Adds an exported device with its target; returns the target's name.
std::string exportDevice(iScsiServer& server, const char* name, const char* tmpl)
{
    auto* device = new FakeDevice(&server, name, "RAM disk");
    auto* target = new iScsiTarget(&server, tmpl);
    // The target is opened before the device is added, so the device is complete with its target
    // when it enters the server's list.
    EXPECT_TRUE(target->open(device));
    server.addDevice(device);
    return target->name().text();
}

std::vector<std::string> entries(const char* buffer, uint32_t length)
{
    std::vector<std::string> out;
    for (uint32_t i = 0; i < length;) {
        out.emplace_back(buffer + i);
        // Steps over the text and its NUL. This relies on the last entry being terminated within
        // length, which whole-entry output guarantees.
        i += uint32_t(out.back().size()) + 1;
    }
    return out;
}

TEST(Server, AddressSlotsAreSharedCountedAndReused)
{
    iScsiServer server("none.conf");
    LockGuard guard(server.lock());
    sockaddr_in a1 = address("10.0.0.1", 1000), a2 = address("10.0.0.1", 1001), b = address("10.0.0.2", 1000);
    AddressSlot* first = server.acquireAddressSlot(a1);
    ASSERT_NE(first, nullptr);
    // Only the IP address identifies a slot; the different port 1001 shares it and raises the
    // count.
    EXPECT_EQ(server.acquireAddressSlot(a2), first);
    EXPECT_EQ(first->m_count, 2);
    EXPECT_EQ(server.addressSlots().count(), 1);
    AddressSlot* other = server.acquireAddressSlot(b);
    EXPECT_NE(other, first);
    EXPECT_EQ(server.addressSlots().count(), 2);
    // The last connection of an address frees its slot while another slot exists...
    server.releaseAddressSlot(b);
    EXPECT_EQ(server.addressSlots().count(), 1);
    server.releaseAddressSlot(a1);
    server.releaseAddressSlot(a2);
    // ...but the only slot stays, with count 0, and the next initiator takes it.
    ASSERT_EQ(server.addressSlots().count(), 1);
    // The empty slot is taken over in place: same object, new address.
    EXPECT_EQ(server.acquireAddressSlot(b), first);
    EXPECT_EQ(first->m_address.sin_addr.s_addr, b.sin_addr.s_addr);
    // The client limit bounds the number of slots.
    server.setClientLimit(2);
    EXPECT_NE(server.acquireAddressSlot(address("10.0.0.3", 1)), nullptr);
    EXPECT_EQ(server.acquireAddressSlot(address("10.0.0.4", 1)), nullptr);
    EXPECT_NE(server.acquireAddressSlot(address("10.0.0.3", 2)), nullptr);
}

TEST(Server, TsihsAreOddStartAtThreeAndNeverZero)
{
    iScsiServer server("none.conf");
    std::set<uint16_t> seen;
    // There are 32768 odd values in 16 bits, so 40000 rounds force a wrap: 65535 + 2 becomes 1,
    // which skips 0. Each session is removed before the next is added, so no number is blocked by
    // a live session.
    for (int i = 0; i < 40000; ++i) {
        auto* session = new iScsiSession(&server);
        server.addSession(session);
        if (i == 0) {
            EXPECT_EQ(session->m_tsih, 3);
        }
        EXPECT_EQ(session->m_tsih % 2, 1);
        EXPECT_NE(session->m_tsih, 0);
        seen.insert(session->m_tsih);
        server.removeSession(session);
        delete session;
    }
    EXPECT_EQ(seen.size(), 32768u);
}

TEST(Server, SendTargetsSelectionAndWholeEntries)
{
    iScsiServer server("none.conf");
    std::string t0 = exportDevice(server, "RamDrive0", "iqn.a.target0");
    std::string t1 = exportDevice(server, "RamDrive1", "iqn.a.target1");
    server.addDevice(new FakeDevice(&server, "RamDrive2", "RAM disk"));     // no target
    iScsiSession discovery(&server), normal(&server);
    discovery.m_discovery = true;
    normal.m_target = server.findTarget("IQN.A.TARGET1");
    ASSERT_NE(normal.m_target, nullptr);
    char buffer[256];
    LockGuard guard(server.lock());
    // "All" is answered for a discovery session only; a normal session gets nothing for it and
    // uses the empty text to ask about its own target.
    EXPECT_EQ(server.sendTargets(&normal, "All", buffer, sizeof buffer), 0u);
    uint32_t n = server.sendTargets(&discovery, "All", buffer, sizeof buffer);
    EXPECT_EQ(entries(buffer, n), (std::vector<std::string>{"TargetName=" + t0, "TargetName=" + t1}));
    n = server.sendTargets(&normal, "", buffer, sizeof buffer);
    EXPECT_EQ(entries(buffer, n), (std::vector<std::string>{"TargetName=" + t1}));
    EXPECT_EQ(server.sendTargets(&normal, "iqn.nothing", buffer, sizeof buffer), 0u);
    n = server.sendTargets(&discovery, "All", buffer, sizeof buffer, "127.0.0.1:3260,1");
    // Given an address, each of the two targets yields a TargetName entry followed by its
    // TargetAddress entry.
    EXPECT_EQ(entries(buffer, n).size(), 4u);
    EXPECT_EQ(entries(buffer, n)[1], "TargetAddress=127.0.0.1:3260,1");
    // A capacity that cuts the second entry leaves it out whole.
    uint32_t one = uint32_t(11 + t0.size() + 1);
    n = server.sendTargets(&discovery, "All", buffer, one + 5);
    EXPECT_EQ(n, one);
    EXPECT_EQ(buffer[n - 1], '\0');
}

TEST(Server, PermissionTest)
{
    iScsiServer server("none.conf");
    FakeDevice letterDisk(&server, "\\\\.\\C:", "Disk");
    FakeDevice letterCd(&server, "\\\\.\\D:", "CD/DVD");
    // A disk under a drive letter is refused, while a CD/DVD drive under one is allowed.
    EXPECT_FALSE(server.isDeviceAllowed(&letterDisk));
    EXPECT_TRUE(server.isDeviceAllowed(&letterCd));
    // The same SCSI address under another name is exported once.
    auto* listed = new FakeDevice(&server, "\\\\.\\E:", "CD/DVD");
    listed->setAddress(7);
    server.addDevice(listed);
    FakeDevice twin(&server, "\\\\.\\Cdrom0", "CD/DVD");
    twin.setAddress(7);
    EXPECT_FALSE(server.isDeviceAllowed(&twin));
    twin.setAddress(8);
    EXPECT_TRUE(server.isDeviceAllowed(&twin));
    // The listed device is compared with itself here, and its own address must not count as a
    // duplicate.
    EXPECT_TRUE(server.isDeviceAllowed(listed));
    // Only recorders when asked.
    server.settings().allowOnlyRecordableCd = true;
    EXPECT_FALSE(server.isDeviceAllowed(&twin));
    // The recorder property is read from the device's options, so adding the option changes the
    // verdict for the same object.
    twin.option("BurnerFlags", "0x1");
    EXPECT_TRUE(server.isDeviceAllowed(&twin));
}

TEST(Server, LookupsIgnoreCaseExceptPluginPrefixes)
{
    iScsiServer server("none.conf");
    std::string name = exportDevice(server, "RamDrive0", nullptr);
    EXPECT_NE(server.findDevice("RAMDRIVE0"), nullptr);
    // The whole name has to match; a leading part is not enough for a device, unlike the plug-in
    // lookup below.
    EXPECT_EQ(server.findDevice("RamDrive"), nullptr);
    EXPECT_NE(server.findTarget(name.c_str()), nullptr);
    server.addPlugin(new iScsiPlugin(&server, "RamDrive"));
    server.addPlugin(new iScsiPlugin(&server, "Pellmar"));
    EXPECT_NE(server.findPluginByPrefix("RamDrive7"), nullptr);
    // Prefixes are compared with case, so the lower-case name belongs to no plug-in.
    EXPECT_EQ(server.findPluginByPrefix("ramdrive7"), nullptr);
    EXPECT_TRUE(server.findPluginByPrefix("Pellmar1")->namePrefix().equalsText("Pellmar"));
}

} // namespace
