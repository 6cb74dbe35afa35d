// The exports of Caskell.so: options, the device list, open and close.
#include "caskell_fixture.h"

#include <dlfcn.h>

#include <map>

using namespace caskell_test;

namespace {

// Creates devices on image files through the plugin's exports and checks what the device list, the
// device description, a close and a dispatch then report. parameters turns the name and value
// array of an entry into a map, and findEntry looks a device up by name. A device outlives its
// handle: after Close it is still listed and can be opened again under its name, while a refused
// create leaves no entry behind.
std::map<std::string, std::string> parameters(const SSC_DEVICE_ENTRY& entry)
{
    std::map<std::string, std::string> out;
    for (const SSC_PARAMETER* p = entry.Parameters; p->Name != nullptr; ++p)
        out[p->Name] = p->Value;
    return out;
}

// The result points into entries, so it holds only until that vector is filled again.
const SSC_DEVICE_ENTRY* findEntry(const std::vector<SSC_DEVICE_ENTRY>& entries, const std::string& name)
{
    for (const auto& e : entries)
        if (e.DeviceName != nullptr && name == e.DeviceName)
            return &e;
    return nullptr;
}

using CaskellExports = CaskellTest;

TEST_F(CaskellExports, ExportsTheSixRequiredOnly)
{
    EXPECT_EQ(library.Done, nullptr);
    EXPECT_EQ(library.RegisterSession, nullptr);
    EXPECT_EQ(library.UnregisterSession, nullptr);
}

// sessions is held between 1 and 16: 0 gives 1, 40 and -5 give 16, and 0x3 is read as hexadecimal.
// Without read sharing the count falls back to 1, so 5 sessions with no share become 1. Of the
// share letters only r survives: rw becomes r and w becomes empty. The switches want the exact
// word yes; Yes and 1 read back as no.
TEST_F(CaskellExports, OptionsAreNormalisedInTheDescription)
{
    struct Case {
        Options options;    // besides file
        std::map<std::string, std::string> expected;
    } cases[] = {
        {{}, {{"type", "iso"}, {"buffering", "no"}, {"share", ""}, {"sessions", "1"}, {"clustered", "no"}}},
        {{{"sessions", "5"}}, {{"sessions", "1"}, {"share", ""}}},
        {{{"sessions", "5"}, {"share", "r"}}, {{"sessions", "5"}, {"share", "r"}}},
        {{{"sessions", "40"}, {"share", "rw"}}, {{"sessions", "16"}, {"share", "r"}}},
        {{{"sessions", "0"}, {"share", "r"}}, {{"sessions", "1"}}},
        {{{"sessions", "-5"}, {"share", "r"}}, {{"sessions", "16"}}},
        {{{"sessions", "0x3"}, {"share", "r"}}, {{"sessions", "3"}}},
        {{{"share", "w"}}, {{"share", ""}}},
        {{{"buffering", "yes"}, {"clustered", "yes"}, {"type", "iso"}},
         {{"buffering", "yes"}, {"clustered", "yes"}, {"type", "iso"}}},
        {{{"buffering", "Yes"}, {"clustered", "1"}}, {{"buffering", "no"}, {"clustered", "no"}}},
    };
    int index = 0;
    for (const auto& c : cases) {
        // Each case gets its own file and device name, because the earlier devices stay open until
        // TearDown and an open name is refused as busy.
        std::string suffix = std::to_string(index++);
        std::string path = dir.file("a" + suffix + ".iso");
        writeZeros(path, 65536);
        Options options = c.options;
        options.emplace_back("file", path);
        SSC_HANDLE handle = 0;
        ASSERT_EQ(create(handle, options, suffix), STATUS_SUCCESS) << suffix;
        SSC_DEVICE_ENTRY entry{};
        uint32_t size = sizeof(entry);
        ASSERT_EQ(library.GetDeviceInfo(handle, &entry, &size), STATUS_SUCCESS);
        EXPECT_EQ(std::string(entry.DeviceName), deviceName(suffix));
        auto got = parameters(entry);
        // Counted before the lookups below, since operator[] would add an empty entry for a name
        // that is absent.
        EXPECT_EQ(got.size(), 6u);
        EXPECT_EQ(got["file"], path);
        for (const auto& [name, value] : c.expected)
            EXPECT_EQ(got[name], value) << suffix << " " << name;
    }
}

TEST_F(CaskellExports, BadOptionsLeaveNoDescriptor)
{
    std::string path = dir.file("b.iso");
    writeZeros(path, 65536);
    SSC_HANDLE handle = 0;
    // The type is matched by case: iso opens, ISO does not.
    EXPECT_EQ(create(handle, {{"file", path}, {"type", "ISO"}}), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(create(handle, {{"type", "iso"}}), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(create(handle, {{"file", dir.file("absent.iso")}}), STATUS_UNSUCCESSFUL);
    std::string small = dir.file("small.iso");
    // One byte less than the 65536 that open elsewhere, so the smallest ISO is 32 sectors of 2048
    // bytes.
    writeZeros(small, 65535);
    EXPECT_EQ(create(handle, {{"file", small}}), STATUS_INVALID_IMAGE_FORMAT);
    EXPECT_EQ(create(handle, {{"file", path}, {"type", "mds"}}), STATUS_INVALID_IMAGE_FORMAT);
    EXPECT_EQ(handle, 0u);
    std::vector<SSC_DEVICE_ENTRY> entries;
    ASSERT_EQ(library.enumerate(entries), STATUS_SUCCESS);
    // The refused creates all used this one device name, so a single lookup covers them.
    EXPECT_EQ(findEntry(entries, deviceName()), nullptr);
    EXPECT_EQ(library.Create(nullptr, "x", nullptr, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(library.Create(&handle, nullptr, nullptr, 0), STATUS_INVALID_PARAMETER);
}

TEST_F(CaskellExports, OpenDeviceIsBusyAndCloseTwiceFails)
{
    std::string path = dir.file("c.iso");
    writeZeros(path, 65536);
    SSC_HANDLE handle = 0;
    ASSERT_EQ(create(handle, {{"file", path}}), STATUS_SUCCESS);
    SSC_HANDLE again = 0;
    // Calls the library directly, so that again does not enter opened.
    EXPECT_EQ(library.create(&again, deviceName().c_str(), {{"file", path}}), STATUS_DEVICE_BUSY);
    EXPECT_EQ(again, 0u);
    // Another name for the same file is a wrong combination.
    EXPECT_EQ(library.create(&again, (deviceName() + "x").c_str(), {{"file", path}}), STATUS_INVALID_PARAMETER);

    std::vector<SSC_DEVICE_ENTRY> entries;
    ASSERT_EQ(library.enumerate(entries), STATUS_SUCCESS);
    ASSERT_NE(findEntry(entries, deviceName()), nullptr);

    EXPECT_EQ(library.Close(handle), STATUS_SUCCESS);
    EXPECT_EQ(library.Close(handle), STATUS_INVALID_PARAMETER);
    // The handle is already closed; left in the list, it would be closed again by TearDown.
    opened.clear();
    // A closed device stays listed and opens again.
    ASSERT_EQ(library.enumerate(entries), STATUS_SUCCESS);
    EXPECT_NE(findEntry(entries, deviceName()), nullptr);
    ASSERT_EQ(create(handle, {{"file", path}}), STATUS_SUCCESS);
}

TEST_F(CaskellExports, DispatchCompletesOnceWithTheContextValues)
{
    SSC_HANDLE handle = openIso(32, false);
    struct Seen {
        int calls = 0;
        uintptr_t values[4] = {};
        SSC_REQUEST_BLOCK* block = nullptr;
    };
    // A lambda converts to a plain function pointer only if it captures nothing, so the results go
    // to a static, which needs no capture.
    static Seen seen;
    // A static keeps its values when the test is repeated in one process, so it is reset here.
    seen = Seen{};
    auto routine = [](SSC_REQUEST_BLOCK* block, uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) {
        ++seen.calls;
        seen.block = block;
        seen.values[0] = a;
        seen.values[1] = b;
        seen.values[2] = c;
        seen.values[3] = d;
    };
    TestRequest request({0x00}, 0);
    EXPECT_EQ(library.Dispatch(handle, &request.block, nullptr, routine, 11, 22, 33), STATUS_SUCCESS);
    // The counter is read without waiting, so the routine must have run before Dispatch returned.
    // Three context values were passed; the routine's fourth is expected to be 0.
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.block, &request.block);
    EXPECT_EQ(seen.values[0], 11u);
    EXPECT_EQ(seen.values[1], 22u);
    EXPECT_EQ(seen.values[2], 33u);
    EXPECT_EQ(seen.values[3], 0u);
}

}  // namespace
