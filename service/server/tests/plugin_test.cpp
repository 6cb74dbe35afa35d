/*
 * Runs the plug-in host against small fake libraries, from loading through device scans to SCSI
 * commands. A test loads a library through iScsiPlugin and opens the same file again through
 * FakeKnobs; both handles refer to one loaded image, so a knob set by the test changes what the
 * server sees. For the same reason settings and counters outlive a single test: behaviour is reset
 * before use, and calls are measured as differences from a starting count.
 */
#include "plugin.h"

#include <gtest/gtest.h>
#include <cstdio>
#include <dlfcn.h>
#include <string>
#include <unistd.h>

#include "device.h"
#include "enginepriv.h"
#include "server.h"
#include "sscdevice.h"
#include "target.h"
#include "task.h"

namespace {

std::string fakePath(const char* name) { return std::string(FAKE_PLUGIN_DIR) + "/" + name; }

// The fake plug-in's own knobs, reached through a second handle of the same library.
struct FakeKnobs {
    // Stays null when the library cannot be opened, and the function pointers below then stay null
    // as well. Check it before calling a knob.
    void* handle = nullptr;
    void (*setDevices)(const char*) = nullptr;
    void (*setBehaviour)(uint32_t, uint32_t, bool, int32_t) = nullptr;
    void (*setSharing)(const char*, const char*) = nullptr;
    void (*counts)(int*, int*, int*, int*) = nullptr;
    const char* (*initOptions)() = nullptr;
    explicit FakeKnobs(const std::string& path)
    {
        // dlopen on a library that is already loaded returns the same image with a higher
        // reference count, so its static data is shared with the plug-in host and not duplicated.
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            return;
        // dlsym looks up the plain symbol name, so the fake has to export these functions with C
        // linkage. A name that is not found leaves its pointer null.
        setDevices = reinterpret_cast<void (*)(const char*)>(dlsym(handle, "FakeSsc_SetDevices"));
        setBehaviour = reinterpret_cast<void (*)(uint32_t, uint32_t, bool, int32_t)>(dlsym(handle, "FakeSsc_SetBehaviour"));
        setSharing = reinterpret_cast<void (*)(const char*, const char*)>(dlsym(handle, "FakeSsc_SetSharing"));
        counts = reinterpret_cast<void (*)(int*, int*, int*, int*)>(dlsym(handle, "FakeSsc_Counts"));
        initOptions = reinterpret_cast<const char* (*)()>(dlsym(handle, "FakeSsc_InitOptions"));
    }
    ~FakeKnobs()
    {
        // Gives back just this reference; the image stays loaded while the plug-in host holds its
        // own.
        if (handle)
            dlclose(handle);
    }
    // All four counters come back through one call, so the unused ones still need somewhere to go.
    // The totals keep running across tests; compare two readings instead of expecting an absolute
    // number.
    int creates() { int a, b, c, d; counts(&a, &b, &c, &d); return a; }
    int closes() { int a, b, c, d; counts(&a, &b, &c, &d); return b; }
    int registers() { int a, b, c, d; counts(&a, &b, &c, &d); return c; }
};

void addOption(List& list, const char* name, const char* value)
{
    list.insert(new NameValue(String(name), String(value)));
}

List fakeOptions(const std::string& module, const char* devices)
{
    // These are the options the tests have in common. A test adds further ones, such as "fail" or
    // "loglevel", to the returned list before load reads it.
    List options;
    addOption(options, "module", module.c_str());
    addOption(options, "symlink", "Fake");
    addOption(options, "type", "RAM disk");
    addOption(options, "devices", devices);
    return List(options);   // List(List&) takes the items over; clang has no implicit move here
}

size_t deviceCount(iScsiServer& server)
{
    // The device list is shared with refreshing threads, so it is counted under the server's lock.
    LockGuard guard(server.lock());
    return server.devices().count();
}

TEST(PluginHost, LoadErrors)
{
    iScsiServer server("none.conf");
    {
        iScsiPlugin missing(&server, "Fake");
        // The path names no file, which must be reported differently from a file that exists but
        // cannot be loaded, as in the next block.
        List options = fakeOptions(fakePath("NoSuchPlugin.so"), "");
        EXPECT_EQ(missing.load(options), PLUGIN_ERROR_FILE_NOT_FOUND);
    }
    {
        // mkstemp replaces the six X characters in place, so this must be a writable array and not
        // a pointer to a literal.
        char path[] = "/tmp/vantrell-notalib-XXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "not an ELF file", 15), 15);
        close(fd);
        iScsiPlugin garbage(&server, "Fake");
        List options = fakeOptions(path, "");
        EXPECT_EQ(garbage.load(options), PLUGIN_ERROR_MOD_NOT_FOUND);
        unlink(path);
    }
    {
        iScsiPlugin noDispatch(&server, "Fake");
        // The library itself loads, but the entry point the host looks for is absent, which gives
        // a third distinct error.
        List options = fakeOptions(fakePath("FakeSscNoDispatch.so"), "");
        EXPECT_EQ(noDispatch.load(options), PLUGIN_ERROR_PROC_NOT_FOUND);
    }
    {
        iScsiPlugin failing(&server, "Fake");
        List options = fakeOptions(fakePath("FakeSsc.so"), "");
        // The option reaches the fake's initialisation and makes it fail. The status expected from
        // load is then an NTSTATUS value and not one of the host's PLUGIN_ERROR codes.
        addOption(options, "fail", "1");
        EXPECT_EQ(failing.load(options), uint32_t(STATUS_UNSUCCESSFUL));
    }
}

TEST(PluginHost, LogLevelOptionAndOptionalExports)
{
    iScsiServer server("none.conf");
    // Has to be set before load, because the level is handed to the plug-in inside its option text
    // at that moment.
    server.settings().logLevel = 2;
    FakeKnobs six(fakePath("FakeSscSix.so"));
    ASSERT_TRUE(six.handle) << dlerror();
    iScsiPlugin plugin(&server, "Fake");
    List options = fakeOptions(fakePath("FakeSscSix.so"), "");
    ASSERT_EQ(plugin.load(options), 0u);
    EXPECT_NE(std::string(six.initOptions()).find("loglevel=2;"), std::string::npos) << six.initOptions();
    // A library without the session exports still loads; the calls then report
    // STATUS_NOT_IMPLEMENTED instead of going through a null pointer.
    EXPECT_EQ(plugin.registerSession(1, nullptr), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(plugin.unregisterSession(1, nullptr), STATUS_NOT_IMPLEMENTED);
    EXPECT_TRUE(plugin.type().equalsText("RAM disk"));

    FakeKnobs full(fakePath("FakeSsc.so"));
    iScsiPlugin explicitLevel(&server, "Other");
    List more = fakeOptions(fakePath("FakeSsc.so"), "");
    // A level given in the options wins over the server setting of 2. The absence of "loglevel=2;"
    // also shows that the default is not appended as a second entry.
    addOption(more, "loglevel", "0");
    ASSERT_EQ(explicitLevel.load(more), 0u);
    std::string seen = full.initOptions();
    EXPECT_NE(seen.find("loglevel=0;"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("loglevel=2;"), std::string::npos) << seen;
}

TEST(PluginHost, ScansAddAndRetireDevices)
{
    FakeKnobs knobs(fakePath("FakeSsc.so"));
    ASSERT_TRUE(knobs.handle);
    iScsiServer server("none.conf");
    auto* plugin = new iScsiPlugin(&server, "Fake");
    // The plug-in reports Other2 although its prefix is "Fake". Such a device is added, but scans
    // treat it differently when it disappears.
    List options = fakeOptions(fakePath("FakeSsc.so"), "Fake0,Fake1,Other2");
    ASSERT_EQ(plugin->load(options), 0u);
    server.addPlugin(plugin);
    knobs.setBehaviour(0, 0, false, 0);
    // Taken after load and before the first scan, so the differences below cover the scan alone.
    int creates = knobs.creates(), closes = knobs.closes();

    server.refreshDeviceList(false);
    EXPECT_EQ(deviceCount(server), 3u);
    // Every new device was opened once as a test and closed again.
    EXPECT_EQ(knobs.creates() - creates, 3);
    EXPECT_EQ(knobs.closes() - closes, 3);
    // Device lookup ignores case, so "fake0" finds the device listed as Fake0.
    iScsiDevice* fake0 = server.findDevice("fake0");
    ASSERT_NE(fake0, nullptr);
    EXPECT_TRUE(fake0->type().equalsText("RAM disk"));

    // A second scan adds nothing; a vanished device is no longer listed.
    server.refreshDeviceList(false);
    EXPECT_EQ(deviceCount(server), 3u);
    // The new report drops Fake0, keeps Fake1 and brings in Fake3, so one scan has to remove, keep
    // and add.
    knobs.setDevices("Fake1,Fake3");
    server.refreshDeviceList(false);
    EXPECT_EQ(server.findDevice("Fake0"), nullptr);
    EXPECT_NE(server.findDevice("Fake3"), nullptr);
    // Other2 does not carry the prefix, so this plug-in's scans never take it out.
    EXPECT_NE(server.findDevice("Other2"), nullptr);
    // An empty list (size 0 is never reported: the terminator counts) removes only this prefix's devices.
    knobs.setDevices("");
    server.refreshDeviceList(false);
    // The remaining device is Other2.
    EXPECT_EQ(deviceCount(server), 1u);
}

TEST(PluginHost, ConcurrentRefreshesAddEachDeviceOnce)
{
    FakeKnobs knobs(fakePath("FakeSsc.so"));
    iScsiServer server("none.conf");
    auto* plugin = new iScsiPlugin(&server, "Fake");
    List options = fakeOptions(fakePath("FakeSsc.so"), "Fake0,Fake1,Fake2,Fake3");
    // Loading and registering finish before the threads start, so only the refreshes run against
    // each other.
    ASSERT_EQ(plugin->load(options), 0u);
    server.addPlugin(plugin);
    // Both threads find the same four names missing at first. If looking up a name and adding it
    // were not protected together, both could add it and the count would exceed 4.
    std::thread a([&] { for (int i = 0; i < 20; ++i) server.refreshDeviceList(false); });
    std::thread b([&] { for (int i = 0; i < 20; ++i) server.refreshDeviceList(false); });
    a.join();
    b.join();
    EXPECT_EQ(deviceCount(server), 4u);
}

class SscDeviceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(knobs.handle);
        // The library may still hold behaviour set by an earlier test, so it is put back to plain
        // success before the plug-in loads.
        knobs.setBehaviour(0, 0, false, 0);
        plugin = new iScsiPlugin(&server, "Fake");
        List options = fakeOptions(fakePath("FakeSsc.so"), "Fake0");
        ASSERT_EQ(plugin->load(options), 0u);
        server.addPlugin(plugin);
    }
    // A READ task with room for length bytes.
    void prepareRead(iScsiTask& task, uint32_t length)
    {
        task.m_read = true;
        task.m_readLength = length;
        bufferAllocate(task.m_readData, length, 48, 0);
        // 0x28 is the SCSI READ(10) operation code.
        task.m_cdb[0] = 0x28;
    }
    // Members are destroyed in reverse order, so the server goes first and the knobs' handle keeps
    // the library loaded until then. Keep knobs declared before server.
    FakeKnobs knobs{fakePath("FakeSsc.so")};
    iScsiServer server{"none.conf"};
    iScsiPlugin* plugin = nullptr;
};

TEST_F(SscDeviceTest, OpenCountCallsThePluginOnce)
{
    int creates = knobs.creates(), closes = knobs.closes();
    {
        iScsiSscDevice device(&server, plugin, "Fake0", nullptr);
        EXPECT_TRUE(device.open());
        // A second open only raises the count; the plug-in sees a single create.
        EXPECT_TRUE(device.open());
        EXPECT_EQ(knobs.creates() - creates, 1);
        device.close();
        EXPECT_EQ(knobs.closes() - closes, 0);
        device.close();
        // One close more than there were opens has no further effect: the plug-in is still closed
        // once, and the device can be opened again afterwards.
        device.close();
        EXPECT_EQ(knobs.closes() - closes, 1);
        // The description replaced the options.
        bool size = false;
        for (ListItem* i = device.options().m_next; i != &device.options(); i = i->m_next)
            size = size || static_cast<NameValue*>(i)->m_name.equalsText("size");
        EXPECT_TRUE(size);
        EXPECT_TRUE(device.open());
        EXPECT_TRUE(device.open());
    }
    // Destroyed with a count of two: the plug-in device is still closed.
    EXPECT_EQ(knobs.closes() - closes, 2);
    iScsiSscDevice unknown(&server, plugin, "Nope", nullptr);
    EXPECT_FALSE(unknown.open());
}

TEST_F(SscDeviceTest, ReadLengthsStatusAndSense)
{
    iScsiSscDevice device(&server, plugin, "Fake0", nullptr);
    ASSERT_TRUE(device.open());
    {
        // A plug-in that reports more than it was given cannot widen the read.
        knobs.setBehaviour(4096, 0, false, 0);
        iScsiTask task;
        prepareRead(task, 512);
        device.processCmd(&task);
        EXPECT_EQ(task.m_scsiStatus, 0);
        // The fake claims 4096 bytes for a 512-byte request. The buffer keeps its 512, and the
        // last byte shows that the data was filled up to its end.
        EXPECT_EQ(bufferSize(task.m_readData), 512u);
        EXPECT_EQ(bufferData(task.m_readData)[511], 0xab);
    }
    {
        // The second knob is the part left untransferred: 512 - 100 = 412 bytes remain in the
        // reply.
        knobs.setBehaviour(0, 100, false, 0);
        iScsiTask task;
        prepareRead(task, 512);
        device.processCmd(&task);
        EXPECT_EQ(bufferSize(task.m_readData), 412u);
    }
    {
        knobs.setBehaviour(0, 0, true, 0);
        iScsiTask task;
        prepareRead(task, 512);
        device.processCmd(&task);
        // Status 2 is CHECK CONDITION. Here the sense data comes from the plug-in, and byte 17,
        // the last of 18, shows that it was carried over in full length.
        EXPECT_EQ(task.m_scsiStatus, 2);
        EXPECT_EQ(task.m_senseLength, 18);
        EXPECT_EQ(task.m_sense[12], 0x11);
        EXPECT_EQ(task.m_sense[17], 0x5a);
    }
    {
        // Now the plug-in call itself fails and supplies no sense, so the host makes its own:
        // sense key 5 with code 3E/01, logical unit failure.
        knobs.setBehaviour(0, 0, false, STATUS_UNSUCCESSFUL);
        iScsiTask task;
        prepareRead(task, 512);
        device.processCmd(&task);
        EXPECT_EQ(task.m_scsiStatus, 2);
        EXPECT_EQ(task.m_sense[2] & 0x0f, 5);
        EXPECT_EQ(task.m_sense[12], 0x3e);
        EXPECT_EQ(task.m_sense[13], 0x01);
    }
    knobs.setBehaviour(0, 0, false, 0);
    // Requests refused for their form. A non-zero byte in either LUN level gives 0x25, logical
    // unit not supported; a task that both reads and writes gives 0x20, invalid command operation
    // code.
    const struct { uint8_t lun[8]; bool read, write; uint8_t asc; } refused[] = {
        {{0, 1, 0, 0, 0, 0, 0, 0}, true, false, 0x25},
        {{0, 0, 0, 1, 0, 0, 0, 0}, true, false, 0x25},
        {{0, 0, 0, 0, 0, 0, 0, 0}, true, true, 0x20},
    };
    for (const auto& r : refused) {
        iScsiTask task;
        prepareRead(task, 512);
        task.m_write = r.write;
        std::memcpy(task.m_lun, r.lun, 8);
        device.processCmd(&task);
        EXPECT_EQ(task.m_scsiStatus, 2);
        EXPECT_EQ(task.m_sense[12], r.asc);
        // A refused read returns no data, so the 512 bytes allocated beforehand must be dropped.
        EXPECT_EQ(bufferSize(task.m_readData), 0u);
    }
    device.close();
}

TEST_F(SscDeviceTest, TargetSharingOptionsAndName)
{
    // The session count applies only if the share text has a lower-case r; "" and "R" give 1
    // whatever the count says. It is then held between 1 and 256, so "1000" becomes 256 and "0"
    // becomes 1, and "0x10" is read as hexadecimal 16.
    const struct { const char* share; const char* sessions; int32_t limit; } cases[] = {
        {"rw", "4", 4}, {"", "4", 1}, {"rw", "1000", 256}, {"rw", "0", 1}, {"R", "4", 1}, {"r", "0x10", 16},
    };
    server.setHostName("Host-1");
    for (const auto& c : cases) {
        knobs.setSharing(c.share, c.sessions);
        iScsiSscDevice device(&server, plugin, "Fake0", nullptr);
        auto* target = new iScsiTarget(&server, nullptr);
        ASSERT_TRUE(target->open(&device)) << c.share << "/" << c.sessions;
        EXPECT_EQ(target->sessionLimit(), c.limit) << c.share << "/" << c.sessions;
        // The symbolic id keeps the device's spelling, while host and device are put in lower case
        // inside the target name.
        EXPECT_STREQ(target->symId().text(), "Fake0");
        EXPECT_STREQ(target->name().text(), "iqn.2003-06.kelvorbrannick.vantrell.host-1.fake0");
        // The device closes and deletes its target.
    }
    // The sharing text lives in the library, so it is cleared for tests that run later in the same
    // process.
    knobs.setSharing("", "");
}

} // namespace
