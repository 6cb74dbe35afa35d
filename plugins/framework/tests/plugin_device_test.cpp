// The common create/close/dispatch logic: descriptor replacement, busy devices, stale handles.
#include "plugin_device.h"
#include "plugin_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

// Creates, uses and closes devices through handles, with fake devices that count how many of them
// are alive. The fixture's create() passes Plugin_CreateDevice a callback that supplies such a
// device or a chosen failure, and describedSize() looks up the resulting descriptor in the shared
// device list. Closing releases the device object, but its descriptor stays listed and is updated
// when the name is opened again. TearDown resets this shared state, so tests can reuse the same
// names.
class CountingDevice : public PluginDevice {
public:
    explicit CountingDevice(std::atomic<int>* alive) : m_alive(alive) { ++*m_alive; }
    // Runs when the last shared_ptr goes away, so the counter shows when a device is really
    // released, not merely closed.
    ~CountingDevice() override { --*m_alive; }
    NTSTATUS dispatch(SSC_REQUEST_BLOCK* request, void*, SSC_COMPLETION_ROUTINE, uintptr_t, uintptr_t,
                      uintptr_t) override
    {
        // The request starts with a zeroed block, so this value shows that the call reached the
        // device.
        request->SscStatus = SSC_STATUS_SUCCESS;
        return STATUS_SUCCESS;
    }
    NTSTATUS close() override
    {
        closed = true;
        return STATUS_SUCCESS;
    }
    bool closed = false;

private:
    std::atomic<int>* m_alive;
};

class PluginDeviceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Log_SetLevel(-1);
        Log_SetModule("Test");
    }
    void TearDown() override
    {
        // The reset must come before the count, as it drops devices a test left open. Those
        // devices hold a pointer to the fixture's counter, so they must be gone before the fixture
        // is destroyed.
        Plugin_Reset();
        EXPECT_EQ(alive.load(), 0);
        Log_SetLevel(3);
    }

    // openResult is what the open callback reports; a failure leaves the device pointer empty.
    // Without a file the spec names no file parameter and the device is identified by name alone.
    NTSTATUS create(SSC_HANDLE* handle, const char* name, const char* size, NTSTATUS openResult = STATUS_SUCCESS,
                    const char* file = nullptr)
    {
        // This array lives only for the duration of the call, while the descriptor is read later
        // by describedSize().
        const SSC_PARAMETER description[] = {{"size", size}, {"file", file ? file : ""}};
        CreateSpec spec;
        if (file != nullptr) {
            spec.fileParameter = "file";
            spec.fileValue = file;
        }
        spec.description = description;
        spec.descriptionCount = 2;
        return Plugin_CreateDevice(handle, name, spec, [&](std::shared_ptr<PluginDevice>& device) {
            if (NT_SUCCESS(openResult))
                device = std::make_shared<CountingDevice>(&alive);
            return openResult;
        });
    }

    std::string describedSize(const char* name)
    {
        DeviceList& list = Plugin_DeviceList();
        // The lock is held until the text has been copied into the returned string, so the
        // descriptor cannot change underneath.
        std::lock_guard<std::mutex> guard(list.lock);
        DeviceDescriptor** link = List_FindByName(&list.head, name);
        // Index 0 is the size because create() puts that parameter first.
        return link != nullptr ? (*link)->parameters[0].Value : "(none)";
    }

    NTSTATUS dispatch(SSC_HANDLE handle, SSC_REQUEST_BLOCK* request)
    {
        return Plugin_Dispatch(handle, request, nullptr, nullptr, 0, 0, 0);
    }

    std::atomic<int> alive{0};
};

TEST_F(PluginDeviceTest, NullArgumentsAreRefused)
{
    SSC_HANDLE h = 0;
    EXPECT_EQ(create(nullptr, "A", "16"), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(create(&h, nullptr, "16"), STATUS_INVALID_PARAMETER);
    // The refused calls must not leave a descriptor behind.
    EXPECT_EQ(describedSize("A"), "(none)");
}

TEST_F(PluginDeviceTest, OpenDeviceIsBusyAndLeftAlone)
{
    SSC_HANDLE h = 0;
    ASSERT_EQ(create(&h, "A", "16"), STATUS_SUCCESS);
    EXPECT_NE(h, 0u);
    SSC_HANDLE other = 0;
    EXPECT_EQ(create(&other, "A", "32"), STATUS_DEVICE_BUSY);
    // A failed create leaves the caller's handle at 0, and the descriptor keeps 16 rather than
    // taking the refused 32.
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(describedSize("A"), "16");
    SSC_REQUEST_BLOCK request{};
    EXPECT_EQ(dispatch(h, &request), STATUS_SUCCESS);
    EXPECT_EQ(request.SscStatus, SSC_STATUS_SUCCESS);
}

TEST_F(PluginDeviceTest, RecreatedDeviceIsDescribedByItsNewOptions)
{
    SSC_HANDLE h = 0;
    ASSERT_EQ(create(&h, "A", "16"), STATUS_SUCCESS);
    ASSERT_EQ(Plugin_CloseDevice(h), STATUS_SUCCESS);
    SSC_HANDLE h2 = 0;
    ASSERT_EQ(create(&h2, "A", "64"), STATUS_SUCCESS);
    EXPECT_NE(h2, h);   // handles are not reused
    EXPECT_EQ(describedSize("A"), "64");
    SSC_DEVICE_ENTRY entry{};
    // Passed by pointer, the size tells the call how much room the entry has.
    uint32_t size = sizeof(entry);
    ASSERT_EQ(Plugin_GetDeviceInfo(h2, &entry, &size), STATUS_SUCCESS);
    EXPECT_STREQ(entry.Parameters[0].Value, "64");
}

TEST_F(PluginDeviceTest, FailedFirstOpenLeavesNoDescriptorFailedReopenKeepsOne)
{
    SSC_HANDLE h = 0;
    EXPECT_EQ(create(&h, "A", "16", STATUS_INSUFFICIENT_RESOURCES), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(h, 0u);
    // A name that never opened is removed again, so the failed attempt leaves no trace in the
    // list.
    EXPECT_EQ(describedSize("A"), "(none)");

    ASSERT_EQ(create(&h, "B", "16"), STATUS_SUCCESS);
    ASSERT_EQ(Plugin_CloseDevice(h), STATUS_SUCCESS);
    SSC_HANDLE h2 = 0;
    // B is already known from the first open, so its descriptor survives the failure, but with the
    // new size of 32.
    EXPECT_EQ(create(&h2, "B", "32", STATUS_UNSUCCESSFUL), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(describedSize("B"), "32");
}

TEST_F(PluginDeviceTest, FileKeyedCreateChecksTheCombination)
{
    SSC_HANDLE h = 0;
    // Registers the pair A and a.img. From then on name and file must be either both known
    // together or both new.
    ASSERT_EQ(create(&h, "A", "1", STATUS_SUCCESS, "a.img"), STATUS_SUCCESS);
    ASSERT_EQ(Plugin_CloseDevice(h), STATUS_SUCCESS);
    SSC_HANDLE x = 0;
    EXPECT_EQ(create(&x, "A", "1", STATUS_SUCCESS, "b.img"), STATUS_INVALID_PARAMETER);   // known name, new file
    EXPECT_EQ(create(&x, "B", "1", STATUS_SUCCESS, "a.img"), STATUS_INVALID_PARAMETER);   // new name, known file
    // The same pair may be opened again with other options, and the descriptor then shows the new
    // size.
    EXPECT_EQ(create(&x, "A", "2", STATUS_SUCCESS, "a.img"), STATUS_SUCCESS);
    EXPECT_EQ(describedSize("A"), "2");
    // This overwrites the handle of A, which is still open; Plugin_Reset in TearDown releases both
    // devices.
    EXPECT_EQ(create(&x, "C", "1", STATUS_SUCCESS, "c.img"), STATUS_SUCCESS);
}

TEST_F(PluginDeviceTest, StaleAndUnknownHandlesFailCleanly)
{
    SSC_HANDLE h = 0;
    ASSERT_EQ(create(&h, "A", "16"), STATUS_SUCCESS);
    ASSERT_EQ(Plugin_CloseDevice(h), STATUS_SUCCESS);
    EXPECT_EQ(alive.load(), 0);   // freed at close when no call holds it
    EXPECT_EQ(Plugin_CloseDevice(h), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Plugin_CloseDevice(0), STATUS_INVALID_PARAMETER);

    SSC_REQUEST_BLOCK request{};
    // Starts non-zero so that the reset to 0 by the failing dispatch is visible.
    request.TransferLength = 512;
    EXPECT_EQ(dispatch(h, &request), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(request.SscStatus, SSC_STATUS_ERROR);
    EXPECT_EQ(request.TransferLength, 0u);
    EXPECT_EQ(dispatch(0x12345678, &request), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(dispatch(h, nullptr), STATUS_INVALID_PARAMETER);

    uint32_t size = 16;
    // A closed handle gives a different status here than in close and dispatch.
    EXPECT_EQ(Plugin_GetDeviceInfo(h, nullptr, &size), STATUS_NOT_FOUND);
    EXPECT_EQ(Plugin_RegisterSession(h, nullptr), STATUS_INVALID_PARAMETER);
    // Handle 0 stands for no device and is accepted here, although closing it is an error.
    EXPECT_EQ(Plugin_RegisterSession(0, nullptr), STATUS_SUCCESS);
}

// A device that blocks in dispatch until released, to close it while a command runs.
class BlockingDevice : public PluginDevice {
public:
    // The flags and the counter belong to the test, so they must outlive the device and any call
    // running in it.
    BlockingDevice(std::atomic<int>* alive, std::atomic<bool>* entered, std::atomic<bool>* release)
        : m_alive(alive), m_entered(entered), m_release(release)
    {
        ++*m_alive;
    }
    ~BlockingDevice() override { --*m_alive; }
    NTSTATUS dispatch(SSC_REQUEST_BLOCK* request, void*, SSC_COMPLETION_ROUTINE, uintptr_t, uintptr_t,
                      uintptr_t) override
    {
        *m_entered = true;
        // Waits at least 1 ms up to 5000 times, so the thread ends after some seconds even if
        // nobody releases it.
        for (int i = 0; i < 5000 && !*m_release; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        request->SscStatus = SSC_STATUS_SUCCESS;
        return STATUS_SUCCESS;
    }

private:
    std::atomic<int>* m_alive;
    std::atomic<bool>* m_entered;
    std::atomic<bool>* m_release;
};

TEST_F(PluginDeviceTest, CloseDuringDispatchKeepsDeviceUntilTheCallEnds)
{
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    const SSC_PARAMETER description[] = {{"size", "8"}};
    CreateSpec spec;
    spec.description = description;
    spec.descriptionCount = 1;
    SSC_HANDLE h = 0;
    // Calls Plugin_CreateDevice directly because the fixture's create() can only supply a
    // CountingDevice.
    ASSERT_EQ(Plugin_CreateDevice(&h, "A", spec,
                                  [&](std::shared_ptr<PluginDevice>& device) {
                                      device = std::make_shared<BlockingDevice>(&alive, &entered, &release);
                                      return STATUS_SUCCESS;
                                  }),
              STATUS_SUCCESS);
    SSC_REQUEST_BLOCK request{};
    std::thread worker([&] { dispatch(h, &request); });
    // Waits until the worker is inside the device. Closing earlier could make the handle stale
    // before the dispatch looked it up, and the call would fail instead of overlapping.
    for (int i = 0; i < 5000 && !entered; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(entered.load());
    // Close returns while the command is still blocked; if it waited for the command, release
    // would not be set until the device gave up by itself.
    EXPECT_EQ(Plugin_CloseDevice(h), STATUS_SUCCESS);
    EXPECT_EQ(alive.load(), 1);   // still used by the running call
    release = true;
    // Joining comes before the checks because the worker writes to request and may hold the last
    // reference to the device.
    worker.join();
    EXPECT_EQ(request.SscStatus, SSC_STATUS_SUCCESS);
    EXPECT_EQ(alive.load(), 0);
}

}  // namespace
