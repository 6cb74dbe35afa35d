// Plug-in devices: open count, request blocks and contexts, synchronous dispatch.
#include "sscdevice.h"

#include <cinttypes>
#include <cstring>

#include "connection.h"
#include "loginpriv.h"
#include "session.h"
#include "task.h"

namespace {

// Passed to dispatch() because the results are read from the request block after the call returns,
// leaving nothing to do on completion.
void ignoreCompletion(SSC_REQUEST_BLOCK*, uintptr_t, uintptr_t, uintptr_t, uintptr_t) {}

// Byte 0 ends up lowest, so a second byte of 1 gives 0x100. Used for log texts only.
uint64_t lunAsNumber(const uint8_t lun[8])
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | lun[i];
    return v;
}

} // namespace

iScsiSscDevice::iScsiSscDevice(iScsiServer* server, iScsiPlugin* plugin, const char* name, const List* options)
    : iScsiDevice(server, name, options), m_plugin(plugin)
{
    LOGIN_ASSERT_TEXT(plugin != 0, "plugin != 0");
    // Without a plug-in the type is left alone; open() then returns false and processCmd() answers
    // with a sense.
    if (plugin)
        m_type = plugin->type();
}

iScsiSscDevice::~iScsiSscDevice()
{
    dropTarget();
    // Whatever the count, the plug-in device goes with this object.
    if (m_device && m_plugin)
        m_plugin->closeDevice(m_device);
    m_device = 0;
    m_count = 0;
}

bool iScsiSscDevice::open()
{
    LOGIN_ASSERT_TEXT((m_count > 0) == (m_device != 0), "(m_count > 0) == (m_device != 0)");
    if (m_count > 0 && m_device) {
        ++m_count;
        return true;
    }
    LOGIN_ASSERT_TEXT(m_count == 0, "m_count == 0");
    LOGIN_ASSERT_TEXT(!m_device, "!m_device");
    LOGIN_ASSERT_TEXT(m_plugin, "m_plugin");
    if (!m_plugin)
        return false;
    SscDeviceHandle handle = 0;
    NtStatus status = m_plugin->createDevice(&handle, m_name.text(), &m_options);
    // Both are checked: a negative status is a failure, and a zero handle would break the rule
    // that a counted device has a handle.
    if (status < 0 || handle == 0) {
        loginLog(LCH_SCSI, LLEVEL_ALWAYS, "Failed to create '%s' device.", m_name.text());
        m_device = 0;
        return false;
    }
    m_device = handle;
    // Set before the next call so that close() on its failure path finds a count of 1, drops it to
    // 0 and closes the plug-in device.
    m_count = 1;
    // From here the options are those the plug-in reports. An open after a full close hands that
    // list to createDevice().
    m_options.clear();
    // Received because the call needs a place for it, then dropped: the device keeps the name it
    // was created with.
    String reportedName;
    status = m_plugin->getDeviceInfo(m_device, reportedName, m_options);
    if (status < 0) {
        loginLog(LCH_SCSI, LLEVEL_ALWAYS, "Failed to get parameters of '%s' device.", m_name.text());
        close();
        return false;
    }
    return true;
}

void iScsiSscDevice::close()
{
    LOGIN_ASSERT_TEXT((m_count > 0) == (m_device != 0), "(m_count > 0) == (m_device != 0)");
    if (m_count == 0 || !m_device)
        return;
    // The plug-in device is closed when the last user leaves; earlier closes only lower the count.
    if (--m_count == 0) {
        LOGIN_ASSERT_TEXT(m_plugin, "m_plugin");
        if (m_plugin)
            m_plugin->closeDevice(m_device);
        m_device = 0;
    }
}

// Builds the request on this stack frame, dispatches it and copies status, sense and length back
// into the task. The plug-in gets pointers to local blocks and to the session's name, so they are
// valid only until this method returns.
void iScsiSscDevice::processCmd(iScsiTask* task)
{
    LOGIN_ASSERT_TEXT(m_plugin, "m_plugin");
    LOGIN_ASSERT_TEXT(m_device, "m_device");
    // The usable room the caller prepared for read data; the plug-in's count never goes beyond it.
    const uint32_t readRoom = task->m_readData.length;
    task->m_readData.length = 0;

    auto fail = [task](uint8_t key, uint8_t asc, uint8_t ascq) {
        task->m_scsiStatus = SSC_SCSI_STATUS_CHECK_CONDITION;
        task->setSense(key, asc, ascq);
    };
    if (!m_plugin || !m_device) {
        fail(5, 0x3e, 0x01);
        return;
    }
    if (task->m_read && task->m_write) {
        loginLog(LCH_SCSI, LLEVEL_ALWAYS, "*ERROR* SSC devices does not support bidirectional commands!");
        fail(5, 0x20, 0x00);
        return;
    }

    SSC_REQUEST_CONTEXT context;
    SscContext_Init(&context);
    iScsiSession* session = task->session();
    if (session) {
        std::memcpy(context.SessionId.Isid, session->m_isid, sizeof context.SessionId.Isid);
        context.SessionId.Tsih = session->m_tsih;
        context.SessionId.InitiatorName = session->m_initiatorName.text();
    } else {
        // An empty name replaces a missing one, so the plug-in gets a string in either case.
        context.SessionId.InitiatorName = "";
    }
    if (task->connection())
        context.InitiatorAddress.Address = task->connection()->peer();

    int bus, target, lun;
    if (!decodeLun(task->m_lun, bus, target, lun)) {
        loginLog(LCH_SCSI, LLEVEL_ALWAYS, "*ERROR* Cannot decode LUN 0x%" PRIx64 "!", lunAsNumber(task->m_lun));
        fail(5, 0x25, 0x00);
        return;
    }
    if (bus || target || lun) {
        loginLog(LCH_SCSI, LLEVEL_ALWAYS, "*ERROR* Wrong LUN 0x%" PRIx64 ". Only LUN 0 is supported!",
                 lunAsNumber(task->m_lun));
        fail(5, 0x25, 0x00);
        return;
    }

    uint8_t sense[SSC_SENSE_LENGTH] = {};
    SSC_REQUEST_BLOCK request;
    // Fields not set below, such as the transfer length of a command without data, must reach the
    // plug-in as 0.
    std::memset(&request, 0, sizeof request);
    request.Length = sizeof request;
    request.SenseLength = SSC_SENSE_LENGTH;
    void* data = nullptr;
    if (task->m_read) {
        uint32_t length = task->m_readLength < readRoom ? task->m_readLength : readRoom;
        request.TransferLength = length;
        data = task->m_readData.area();
    } else if (task->m_write) {
        // The plug-in reads no further than the data that was received into the buffer.
        const uint32_t room = task->m_writeData.data ? task->m_writeData.length : 0;
        request.TransferLength = task->m_writeLength < room ? task->m_writeLength : room;
        data = task->m_writeData.area();
    }
    request.DataBuffer = data;
    request.SenseBuffer = sense;
    request.Context = &context;
    std::memcpy(request.Cdb, task->m_cdb, sizeof request.Cdb);
    // Kept apart because the plug-in may overwrite TransferLength with the count it moved.
    const uint32_t offered = request.TransferLength;

    NtStatus status = m_plugin->dispatch(m_device, &request, data, ignoreCompletion, 0, 0, 0);
    // The request itself failed, so the status and sense in the block are not used and a sense of
    // our own is set.
    if (status < 0) {
        fail(5, 0x3e, 0x01);
        return;
    }
    task->m_scsiStatus = request.ScsiStatus;
    // Sense is taken only when the plug-in marks it valid, and its length is capped at the size of
    // the local array.
    if (request.SscStatus & SSC_STATUS_SENSE_VALID)
        task->setSenseData(sense, request.SenseLength < SSC_SENSE_LENGTH ? request.SenseLength : SSC_SENSE_LENGTH);
    if (task->m_read) {
        // A plug-in reporting more than it was given cannot make the service send beyond the buffer.
        task->m_readData.length = request.TransferLength < offered ? request.TransferLength : offered;
    }
}

// Passes the current handle, which is 0 after the last close(), so registering belongs between
// open() and close().
void iScsiSscDevice::registerSession(iScsiSession* session)
{
    if (m_plugin)
        m_plugin->registerSession(m_device, session);
}

void iScsiSscDevice::unregisterSession(iScsiSession* session)
{
    if (m_plugin)
        m_plugin->unregisterSession(m_device, session);
}
