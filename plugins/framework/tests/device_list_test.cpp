// The descriptor list and the buffer-size protocol of the enumeration and device-info bodies.
#include "device_list.h"
#include "plugin_log.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Gives each test an empty list and silences the log, whose level is process-wide and so has to be
// put back afterwards.
class DeviceListTest : public ::testing::Test {
protected:
    void SetUp() override { Log_SetLevel(-1); }
    void TearDown() override
    {
        // Frees whatever the test left in the list, so tests need not remove their devices.
        List_Clear(&head);
        Log_SetLevel(3);
    }
    DeviceDescriptor* add(const char* name, const char* file)
    {
        // This array is gone when add returns, so the helper relies on List_AddDevice copying the
        // pairs.
        const SSC_PARAMETER params[] = {{"file", file}, {"clustered", "no"}};
        return List_AddDevice(&head, name, params, 2);
    }
    DeviceDescriptor* head = nullptr;
};

TEST_F(DeviceListTest, AddCopiesEverythingIntoOneRecord)
{
    std::string name = "RamDrive0";
    std::string file = "a.img";
    const SSC_PARAMETER params[] = {{"file", file.c_str()}, {"share", nullptr}};
    DeviceDescriptor* d = List_AddDevice(&head, name.c_str(), params, 2);
    ASSERT_NE(d, nullptr);
    // Changing the sources after the call shows whether the descriptor has its own copies or still
    // points at the caller's texts.
    name = "changed";
    file = "changed";
    EXPECT_STREQ(d->name, "RamDrive0");
    EXPECT_EQ(d->present, 1);
    EXPECT_EQ(d->handle, 0u);
    EXPECT_STREQ(d->parameters[0].Name, "file");
    EXPECT_STREQ(d->parameters[0].Value, "a.img");
    // The null Value passed for "share" comes back as an empty text, in line with the rule that a
    // valid pair has no null Value.
    EXPECT_STREQ(d->parameters[1].Value, "");
    // Two pairs went in, so index 2 is the terminating element that readers of the array stop at.
    EXPECT_EQ(d->parameters[2].Name, nullptr);
    EXPECT_EQ(d->parameters[2].Value, nullptr);
}

TEST_F(DeviceListTest, FindReturnsLinksForUnlinking)
{
    DeviceDescriptor* a = add("A", "a.img");
    DeviceDescriptor* b = add("B", "b.img");
    b->handle = 77;
    EXPECT_EQ(head, b);   // newest first

    DeviceDescriptor** link = List_FindByName(&head, "A");
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(*link, a);
    // The result is the address of the pointer that leads to A, here B's next field, not A itself.
    // That lets the caller unlink A without searching for its predecessor.
    EXPECT_EQ(link, &b->next);
    EXPECT_EQ(List_FindByName(&head, "a"), nullptr);   // exact compare
    EXPECT_EQ(*List_FindByHandle(&head, 77), b);
    EXPECT_EQ(List_FindByHandle(&head, 78), nullptr);
    EXPECT_EQ(*List_FindByParam(&head, "file", "a.img"), a);
    EXPECT_EQ(List_FindByParam(&head, "file", "c.img"), nullptr);

    // Unlinking writes A's successor, null, through link, and only then is A freed; B stays as
    // head and last element.
    List_FreeDevice(List_Unlink(link));
    EXPECT_EQ(head, b);
    EXPECT_EQ(b->next, nullptr);
}

TEST_F(DeviceListTest, EnumerateFollowsBufferSizeProtocol)
{
    // Empty list: one terminating entry.
    uint32_t size = 0;
    EXPECT_EQ(List_Enumerate(head, nullptr, &size), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, sizeof(SSC_DEVICE_ENTRY));
    // The address 1 is never read; it is a non-null mark that proves the call overwrote the field
    // with null. The size left by the first call is just enough for this one entry.
    SSC_DEVICE_ENTRY one{reinterpret_cast<const char*>(1), nullptr};
    EXPECT_EQ(List_Enumerate(head, &one, &size), STATUS_SUCCESS);
    EXPECT_EQ(one.DeviceName, nullptr);
    EXPECT_EQ(one.Parameters, nullptr);

    add("A", "a.img");
    add("B", "b.img");
    size = 0;
    EXPECT_EQ(List_Enumerate(head, nullptr, &size), STATUS_BUFFER_TOO_SMALL);
    // Two devices and the terminating entry: 3 records, 48 bytes on a 64-bit build.
    EXPECT_EQ(size, 3 * sizeof(SSC_DEVICE_ENTRY));
    size = 3 * sizeof(SSC_DEVICE_ENTRY);
    EXPECT_EQ(List_Enumerate(head, nullptr, &size), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(size, 3 * sizeof(SSC_DEVICE_ENTRY));
    // Room for both devices but not for the terminator, which must fail as a whole instead of
    // giving a cut list.
    size = 2 * sizeof(SSC_DEVICE_ENTRY);
    SSC_DEVICE_ENTRY entries[3] = {};
    EXPECT_EQ(List_Enumerate(head, entries, &size), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(entries[0].DeviceName, nullptr);   // nothing written
    size = sizeof(entries);
    ASSERT_EQ(List_Enumerate(head, entries, &size), STATUS_SUCCESS);
    EXPECT_STREQ(entries[0].DeviceName, "B");
    EXPECT_STREQ(entries[1].DeviceName, "A");
    EXPECT_STREQ(entries[1].Parameters[0].Value, "a.img");
    EXPECT_EQ(entries[2].DeviceName, nullptr);
    EXPECT_EQ(List_Enumerate(head, entries, nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(DeviceListTest, DeviceInfoFollowsBufferSizeProtocol)
{
    DeviceDescriptor* a = add("A", "a.img");
    a->handle = 5;
    // Starts at a non-zero value so that the 0 expected below can only come from the call.
    uint32_t size = 100;
    EXPECT_EQ(List_GetDeviceInfo(head, 6, nullptr, &size), STATUS_NOT_FOUND);
    EXPECT_EQ(size, 0u);
    size = 100;
    EXPECT_EQ(List_GetDeviceInfo(head, 0, nullptr, &size), STATUS_NOT_FOUND);   // closed devices have 0
    size = 0;
    EXPECT_EQ(List_GetDeviceInfo(head, 5, nullptr, &size), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, sizeof(SSC_DEVICE_ENTRY));
    // The call before left the needed size in size, so the size now suffices and the null buffer
    // decides the result.
    EXPECT_EQ(List_GetDeviceInfo(head, 5, nullptr, &size), STATUS_INVALID_PARAMETER);
    SSC_DEVICE_ENTRY entry{};
    ASSERT_EQ(List_GetDeviceInfo(head, 5, &entry, &size), STATUS_SUCCESS);
    EXPECT_STREQ(entry.DeviceName, "A");
    EXPECT_STREQ(entry.Parameters[1].Name, "clustered");
    EXPECT_EQ(List_GetDeviceInfo(head, 5, &entry, nullptr), STATUS_INVALID_PARAMETER);
}

}  // namespace
