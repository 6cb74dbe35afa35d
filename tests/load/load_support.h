// Shared pieces of the load and fault tests: the engine in this process with a RAM disk (Sundrel.so) and
// an image-file disk (Pellmar.so on an image made by tamrick) in a temporary folder, the program's thread
// count, waiting until every connection and session has ended, the load generator as a child process, and
// block reads and writes through the raw-PDU initiator.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "initiator.h"
#include "inprocess_target.h"
#include "thread_count.h"

namespace vantrell::load {

// A temporary folder, removed with its contents.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    std::string path(const std::string& relative) const { return m_root + "/" + relative; }

private:
    std::string m_root;
};

std::string binDir();

// Threads of this process and the wait for them to end (thread_count.h).
using test::threadCount;
using test::waitThreadsAtMost;

// Waits (up to timeoutMs) until the server's live count says no connection or session is left.
bool waitIdle(test::InProcessTarget& target, int timeoutMs = 15000);
// Waits (up to timeoutMs) until the server has taken at least one connection.
bool waitAccepted(test::InProcessTarget& target, int timeoutMs = 10000);
// Heap bytes in use by this process (the sanitizer's count under ASan and TSan, malloc's over all arenas
// otherwise).
uint64_t heapInUse();
// Connections and sessions in the server's lists (under its lock).
size_t connectionCount(test::InProcessTarget& target);
size_t sessionCount(test::InProcessTarget& target);

// Makes an image file of the given size with tamrick ("10M", ...); false with tamrick's output in error.
bool makeImage(const std::string& file, const std::string& size, std::string& error);
// Loads Pellmar.so with its image folder and an empty system tree below folder.
bool loadPellmar(test::InProcessTarget& target, const std::string& folder);
// An image-file disk (clustered: many sessions at once) and its target; the target's name or "".
std::string addImageDisk(test::InProcessTarget& target, const std::string& name, const std::string& file);

// One run of bench/vantrell-loadgen and its summary line.
struct LoadResult {
    int exitCode = -1;
    uint64_t ops = 0, errors = 0, mismatches = 0;
    std::string output;
};
LoadResult runLoad(uint16_t port, const std::string& target, const std::vector<std::string>& arguments,
                   int timeoutMs = 120000);

// Block I/O of 512-byte blocks over a logged-in raw initiator (one command at a time, immediate data
// up to the first burst, R2T answered). The SCSI status, or -1 when the connection failed.
int writeBlocks(test::Initiator& ini, uint32_t lba, const std::vector<uint8_t>& data, uint32_t firstBurst = 0);
int readBlocks(test::Initiator& ini, uint32_t lba, uint32_t blocks, std::vector<uint8_t>& data);
// Keys that make a login use R2T for every write (no immediate or unsolicited data).
test::KeyList r2tOnlyKeys();
// A reproducible block pattern.
std::vector<uint8_t> pattern(size_t bytes, uint32_t seed);

// Ends a socket with a TCP reset (linger 0) instead of an orderly close.
void resetConnection(test::Initiator& ini);

} // namespace vantrell::load
