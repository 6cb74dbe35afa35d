// The virtual DVD-ROM drive: a read-only MMC device with a disc (an ISO or MDS image) always loaded.
//
// Commands of several sessions may run at once on their own threads. Reads are positioned and take
// no lock; the drive's flags (media changed, prevent removal, the speed last set) and the sense data
// kept for REQUEST SENSE are shared by all sessions and guarded by lock_. Each command builds its
// sense in its own request, so two failing commands never mix their sense data.
#pragma once

#include "dvd_image.h"
#include "plugin_device.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace caskell {

constexpr size_t kInquirySize = 96;

// The plug-in log as the image reader writes it.
const ImageLog& pluginLog();

class DvdDisk : public PluginDevice {
public:
    // Opens the image and builds the drive; the media-changed flag starts set.
    static NTSTATUS create(const std::string& path, uint32_t type, bool buffering,
                           std::shared_ptr<PluginDevice>& out);

    // Always returns 0: the outcome is in the request block, and completion (when set) is called
    // once before returning.
    NTSTATUS dispatch(SSC_REQUEST_BLOCK* request, void* data, SSC_COMPLETION_ROUTINE completion,
                      uintptr_t context1, uintptr_t context2, uintptr_t context3) override;
    // Logs the close; the image files are closed when the last command in progress has left.
    NTSTATUS close() override;

    const DvdImage& image() const { return *image_; }

private:
    // One command while it runs.
    struct Request {
        SSC_REQUEST_BLOCK* block;
        uint8_t* data;
        uint32_t transfer;          // in: the buffer's size; out: the bytes transferred
        uint8_t scsiStatus = SSC_SCSI_STATUS_GOOD;
        uint8_t sense[SSC_SENSE_LENGTH] = {};
        const uint8_t* cdb() const { return block->Cdb; }
    };

    DvdDisk() = default;
    void buildInquiry();

    void execute(Request& r);
    void complete(Request& r, SSC_COMPLETION_ROUTINE completion, uintptr_t context1, uintptr_t context2,
                  uintptr_t context3);
    void setSense(Request& r, uint8_t key, uint8_t code);
    void invalidField(Request& r);
    // False (and CHECK CONDITION, UNIT ATTENTION / 0x28) when the medium changed since last reported.
    bool mediaCheck(Request& r);

    void requestSense(Request& r);
    void inquiry(Request& r);
    void modeSense(Request& r);
    void readCapacity(Request& r);
    void read(Request& r);
    void readToc(Request& r);
    void getConfiguration(Request& r);
    void readDiscInformation(Request& r);
    void reportLuns(Request& r);
    void readDvdStructure(Request& r);

    std::unique_ptr<DvdImage> image_;
    uint8_t inquiry_[kInquirySize] = {};

    std::mutex lock_;
    bool mediaChanged_ = false;     // guarded by lock_
    bool sensePending_ = false;     // guarded by lock_
    bool preventRemoval_ = false;   // guarded by lock_
    uint16_t readSpeed_ = 0;        // guarded by lock_: kB/s of the last SET CD SPEED
    uint8_t sense_[SSC_SENSE_LENGTH] = {};  // guarded by lock_: for REQUEST SENSE
};

// Minutes, seconds and frames of a sector (the address plus the 150-frame lead-in), after a zero byte.
void DvdDisk_LbaToMsf(uint32_t sector, uint8_t msf[4]);

}  // namespace caskell
