/*
 * Checks what a target takes from the device it opens: its symId and name, its session limit, the
 * links in both directions and which sessions it admits. A test makes a server, a FakeDevice and a
 * target, sets options or the open result on the device, calls open() and reads the results back.
 * Options go in before open().
 */
#include "target.h"

#include <gtest/gtest.h>

#include "device.h"
#include "server.h"

namespace {

// A device whose open succeeds or fails as told and whose options are what the test sets.
class FakeDevice : public iScsiDevice {
public:
    FakeDevice(iScsiServer* server, const char* name, const char* type) : iScsiDevice(server, name, nullptr)
    {
        setType(type);
    }
    // dropTarget() is called here and not left to the base, because virtual calls reach the
    // overrides of this class only until this destructor ends.
    ~FakeDevice() override { dropTarget(); }
    bool open() override { ++opens; return openResult; }
    void close() override { ++closes; }
    void processCmd(iScsiTask*) override {}
    void registerSession(iScsiSession*) override { ++registered; }
    void unregisterSession(iScsiSession*) override { --registered; }
    void option(const char* name, const char* value) { m_options.insert(new NameValue(String(name), String(value))); }
    bool openResult = true;
    int opens = 0, closes = 0, registered = 0;
};

// The device prefix is cut from the symId, and the type can be joined in front without its slash:
// CD/DVD gives CDDVD.Cdrom0. A template replaces the default target name; $(symid) and $(host) are
// filled in, a lone $ stays, and the result is lower case.
TEST(Target, SymIdAndNames)
{
    iScsiServer server("none.conf");
    server.setHostName("Host-1");
    const struct { const char* type; const char* name; const char* tmpl; const char* sym; const char* target; } cases[] = {
        {"RAM disk", "RamDrive0", nullptr, "RamDrive0", "iqn.2003-06.kelvorbrannick.vantrell.host-1.ramdrive0"},
        {"CD/DVD", "\\\\.\\Cdrom0", nullptr, "CDDVD.Cdrom0", "iqn.2003-06.kelvorbrannick.vantrell.host-1.cddvd.cdrom0"},
        {"", "\\\\.\\Cdrom0", nullptr, "Cdrom0", "iqn.2003-06.kelvorbrannick.vantrell.host-1.cdrom0"},
        {"Image file", "Pellmar1", "IQN.Fixed-Name", "Pellmar1", "iqn.fixed-name"},
        {"Virtual DVD", "Caskell0", "a$(symid)$b$(host)$", "Caskell0", "acaskell0$bhost-1$"},
    };
    for (const auto& c : cases) {
        FakeDevice device(&server, c.name, c.type);
        auto* target = new iScsiTarget(&server, c.tmpl);
        ASSERT_TRUE(target->open(&device));
        EXPECT_STREQ(target->symId().text(), c.sym);
        EXPECT_STREQ(target->name().text(), c.target);
        EXPECT_EQ(device.target(), target);
    }
}

// Without share or clustered the limit is 1 even when sessions asks for 4. With share=rw the
// number is held within 1 to 256, so 1000 gives 256 and 0 gives 1. The share value is
// case-sensitive, and the last of two sessions options wins.
TEST(Target, SharingOptions)
{
    iScsiServer server("none.conf");
    const struct { std::vector<std::pair<const char*, const char*>> options; int32_t limit; } cases[] = {
        {{{"share", "rw"}, {"sessions", "4"}}, 4},
        {{{"sessions", "4"}}, 1},
        {{{"share", "rw"}, {"sessions", "1000"}}, 256},
        {{{"share", "rw"}, {"sessions", "0"}}, 1},
        {{{"clustered", "yes"}, {"sessions", "1"}}, 256},
        {{{"clustered", "Yes"}, {"share", "w"}, {"sessions", "3"}}, 3},
        {{{"share", "R"}, {"sessions", "4"}}, 1},
        {{{"sessions", "2"}, {"share", "r"}, {"sessions", "5"}}, 5},
    };
    for (const auto& c : cases) {
        FakeDevice device(&server, "RamDrive0", "RAM disk");
        for (const auto& o : c.options)
            device.option(o.first, o.second);
        auto* target = new iScsiTarget(&server, nullptr);
        ASSERT_TRUE(target->open(&device));
        EXPECT_EQ(target->sessionLimit(), c.limit);
    }
}

TEST(Target, OpenFailureUnlinksAndCloseReturnsDevice)
{
    iScsiServer server("none.conf");
    FakeDevice device(&server, "RamDrive0", "RAM disk");
    device.openResult = false;
    iScsiTarget target(&server, nullptr);
    EXPECT_FALSE(target.open(&device));
    EXPECT_EQ(device.target(), nullptr);
    EXPECT_EQ(target.device(), nullptr);

    // The same device must open again after a failure. closes is 1 further down, so the failed
    // open did not close the device.
    device.openResult = true;
    iScsiTarget second(&server, nullptr);
    ASSERT_TRUE(second.open(&device));
    EXPECT_EQ(second.close(), &device);
    EXPECT_EQ(device.closes, 1);
    EXPECT_EQ(device.target(), nullptr);
    EXPECT_EQ(second.close(), nullptr);
}

TEST(Target, AdmissionCountsRefusedSessionsUntilReleased)
{
    iScsiServer server("none.conf");
    FakeDevice device(&server, "RamDrive0", "RAM disk");
    auto* target = new iScsiTarget(&server, nullptr);
    ASSERT_TRUE(target->open(&device));
    ASSERT_EQ(target->sessionLimit(), 1);
    int a = 0, b = 0;
    // The addresses only serve as two distinct identities; nothing may dereference them as
    // sessions.
    auto* first = reinterpret_cast<iScsiSession*>(&a);
    auto* second = reinterpret_cast<iScsiSession*>(&b);
    EXPECT_TRUE(target->admit(first));
    EXPECT_FALSE(target->admit(second));
    // The refused session is counted and held as well, so the count can exceed the limit of 1.
    EXPECT_EQ(target->sessionCount(), 2);
    EXPECT_TRUE(target->holds(second));
}

} // namespace
