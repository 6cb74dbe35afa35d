// Load generator for iSCSI targets on libiscsi's asynchronous API.
//
//   vantrell-loadgen --portal 127.0.0.1:3260 --target iqn.x --op read|write --pattern seq|rand
//                    --bs 4096 --qd 32 --seconds 10 --sessions 1 [--lun 0] [--verify] [--fill] [--timeout 10]
//
// Each session runs on its own thread with its own connection and keeps --qd commands in flight. Each
// session is an initiator of its own (its own initiator name and ISID, from the process id and the
// session's index), so sessions of several processes can log in to one target side by side.
// Every status is checked. A session that cannot log in, a connection that fails (libiscsi's automatic
// reconnect is off) and --timeout seconds without any completion end the run with exit code 1. With --verify, written sectors carry their LBA and a run tag and reads
// check them (use --fill first, or a write run with the same --tag). Prints one line:
//   ops=N errors=N mismatches=N iops=X mbps=X p50_us=X p99_us=X
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

extern "C" {
#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>
}

namespace {

struct Options {
    std::string portal = "127.0.0.1:3260";
    std::string target;
    int lun = 0;
    bool write = false;
    bool random = true;
    uint32_t blockSize = 4096;
    int queueDepth = 1;
    double seconds = 5;
    int sessions = 1;
    bool verify = false;
    bool fill = false;
    uint32_t tag = 0x5a17;
    uint64_t regionBytes = 0;  // 0: the whole LUN
    int timeoutSeconds = 10;   // without a completion (and for each step of the login)
};

using Clock = std::chrono::steady_clock;

struct Slot {
    struct Session* session = nullptr;
    std::vector<unsigned char> buffer;
    uint64_t lba = 0;
    Clock::time_point started;
    // The command in flight: libiscsi completes a cancelled command without it (a failed connection,
    // the context's end), so the slot keeps it to free it.
    scsi_task* task = nullptr;
};

struct Session {
    const Options* options = nullptr;
    iscsi_context* iscsi = nullptr;
    uint64_t sectors = 0;       // of 512 bytes... no: of the LUN's block length
    uint32_t blockLength = 512;
    uint64_t regionBlocks = 0;  // in LUN blocks
    uint64_t next = 0;          // sequential position (LUN blocks)
    std::mt19937_64 random;
    std::vector<Slot> slots;
    std::vector<uint32_t> latenciesUs;
    uint64_t ops = 0, errors = 0, mismatches = 0, bytes = 0;
    int inFlight = 0;
    bool stopping = false;
    bool failed = false;        // no login, a failed connection or a target that stopped answering
    scsi_task* lostTask = nullptr;  // a READ CAPACITY the connection lost
    struct Capacity {
        bool done = false;
        int status = 0;
    } capacity;
    Clock::time_point lastProgress;
    std::string failure;
};

// Stamps the first 16 bytes of every 512-byte sector and leaves the other bytes alone. Sectors are
// numbered in 512-byte units whatever the LUN's block length, so data written with one --bs can be
// verified with another. With 4096-byte blocks, LBA 3 and offset 512 give sector 3 * 8 + 1 = 25.
void fillPattern(unsigned char* data, size_t length, uint64_t lba, uint32_t blockLength, uint32_t tag)
{
    for (size_t off = 0; off + 16 <= length; off += 512) {
        uint64_t sector = lba * (blockLength / 512) + off / 512;
        std::memcpy(data + off, &sector, 8);
        std::memcpy(data + off + 8, &tag, 4);
        uint32_t mix = static_cast<uint32_t>(sector * 2654435761u) ^ tag;
        std::memcpy(data + off + 12, &mix, 4);
    }
}

// Rebuilds the stamps for this LBA and compares only those 16 bytes per sector; a difference in
// the rest of a sector is not reported.
bool checkPattern(const unsigned char* data, size_t length, uint64_t lba, uint32_t blockLength, uint32_t tag)
{
    std::vector<unsigned char> expected(length, 0);
    fillPattern(expected.data(), length, lba, blockLength, tag);
    for (size_t off = 0; off + 16 <= length; off += 512)
        if (std::memcmp(data + off, expected.data() + off, 16) != 0)
            return false;
    return true;
}

// Declared early because completed and submit call each other.
void submit(Session& s, Slot& slot);

void completed(iscsi_context*, int status, void* commandData, void* privateData)
{
    Slot& slot = *static_cast<Slot*>(privateData);
    Session& s = *slot.session;
    auto* task = commandData ? static_cast<scsi_task*>(commandData) : slot.task;
    slot.task = nullptr;
    --s.inFlight;
    // A cancelled or failed command belongs to a connection that is gone (libiscsi completes what is in
    // flight before it gives up, also from its reconnect): the session ends instead of submitting again.
    if (status == SCSI_STATUS_CANCELLED || status == SCSI_STATUS_ERROR || !iscsi_is_logged_in(s.iscsi)) {
        s.failed = s.stopping = true;
        if (s.failure.empty())
            s.failure = std::string("connection failed: ") + iscsi_get_error(s.iscsi);
    }
    auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - slot.started).count();
    s.latenciesUs.push_back(static_cast<uint32_t>(std::min<int64_t>(elapsed, UINT32_MAX)));
    if (status != SCSI_STATUS_GOOD || !task || task->status != SCSI_STATUS_GOOD) {
        ++s.errors;
        if (s.failure.empty())
            s.failure = iscsi_get_error(s.iscsi);
    } else {
        // Only a good status is progress: a target that stopped answering times every command out.
        s.lastProgress = Clock::now();
        ++s.ops;
        s.bytes += s.options->blockSize;
        if (!s.options->write && s.options->verify &&
            !checkPattern(slot.buffer.data(), slot.buffer.size(), slot.lba, s.blockLength, s.options->tag))
            ++s.mismatches;
    }
    if (task)
        scsi_free_scsi_task(task);
    if (!s.stopping)
        submit(s, slot);
}

void submit(Session& s, Slot& slot)
{
    const Options& o = *s.options;
    uint64_t blocks = o.blockSize / s.blockLength;
    uint64_t positions = s.regionBlocks / blocks;
    uint64_t index;
    if (o.random) {
        index = s.random() % positions;
    } else {
        if (s.next >= positions) {
            if (o.fill) {
                s.stopping = true;
                return;
            }
            s.next = 0;
        }
        index = s.next++;
    }
    slot.lba = index * blocks;
    slot.started = Clock::now();
    scsi_task* task;
    if (o.write) {
        if (o.verify || o.fill)
            fillPattern(slot.buffer.data(), slot.buffer.size(), slot.lba, s.blockLength, o.tag);
        task = iscsi_write10_task(s.iscsi, o.lun, static_cast<uint32_t>(slot.lba), slot.buffer.data(),
                                  o.blockSize, static_cast<int>(s.blockLength), 0, 0, 0, 0, 0, completed, &slot);
    } else {
        task = iscsi_read10_task(s.iscsi, o.lun, static_cast<uint32_t>(slot.lba), o.blockSize,
                                 static_cast<int>(s.blockLength), 0, 0, 0, 0, 0, completed, &slot);
        if (task)
            scsi_task_add_data_in_buffer(task, static_cast<int>(o.blockSize), slot.buffer.data());
    }
    if (!task) {
        ++s.errors;
        s.failure = iscsi_get_error(s.iscsi);
        s.stopping = true;
        return;
    }
    slot.task = task;
    ++s.inFlight;
}

// READ CAPACITY(10), waited for here rather than through libiscsi's synchronous call, which loses the
// task when the connection fails meanwhile. The task, or null (a lost one is kept in s.lostTask).
scsi_task* readCapacity(Session& s, const Options& o)
{
    // The completion lives in the session: a lost command is completed when the context goes.
    Session::Capacity& wait = s.capacity;
    auto callback = [](iscsi_context*, int status, void*, void* privateData) {
        auto* w = static_cast<Session::Capacity*>(privateData);
        w->done = true;
        w->status = status;
    };
    scsi_task* task = iscsi_readcapacity10_task(s.iscsi, o.lun, 0, 0, callback, &wait);
    if (!task)
        return nullptr;
    const auto deadline = Clock::now() + std::chrono::seconds(o.timeoutSeconds);
    while (!wait.done && Clock::now() < deadline) {
        pollfd p{iscsi_get_fd(s.iscsi), static_cast<short>(iscsi_which_events(s.iscsi)), 0};
        int r = poll(&p, 1, 100);
        if (r < 0)
            continue;
        if (iscsi_service(s.iscsi, r == 0 ? 0 : p.revents) < 0)
            break;
    }
    if (!wait.done || wait.status == SCSI_STATUS_CANCELLED) {
        // libiscsi may still hold the task: it is freed once the context is gone.
        s.lostTask = task;
        return nullptr;
    }
    return task;
}

bool connectSession(Session& s, const Options& o, int index)
{
    // A target refuses a second session of one initiator name (no session reinstatement), and the ISID
    // tells the sessions of one name apart: both come from this process and the session's index.
    const uint32_t pid = static_cast<uint32_t>(getpid());
    std::string initiator = "iqn.2026-12.invalid.vantrell:loadgen-" + std::to_string(pid) + "-" + std::to_string(index);
    s.iscsi = iscsi_create_context(initiator.c_str());
    if (!s.iscsi) {
        s.failure = "cannot create a libiscsi context";
        return false;
    }
    iscsi_set_isid_random(s.iscsi, (pid * 0x9e3779b1u) ^ static_cast<uint32_t>(index), static_cast<uint32_t>(index));
    // A lost connection is a failure of the run, not something to wait out; sync steps are bounded.
    iscsi_set_noautoreconnect(s.iscsi, 1);
    iscsi_set_reconnect_max_retries(s.iscsi, 0);
    iscsi_set_timeout(s.iscsi, o.timeoutSeconds);
    iscsi_set_targetname(s.iscsi, o.target.c_str());
    iscsi_set_session_type(s.iscsi, ISCSI_SESSION_NORMAL);
    iscsi_set_header_digest(s.iscsi, ISCSI_HEADER_DIGEST_NONE);
    if (iscsi_full_connect_sync(s.iscsi, o.portal.c_str(), o.lun) != 0) {
        s.failure = std::string("login failed: ") + iscsi_get_error(s.iscsi);
        return false;
    }
    scsi_task* task = readCapacity(s, o);
    if (!task || task->status != SCSI_STATUS_GOOD) {
        s.failure = std::string("READ CAPACITY failed: ") + iscsi_get_error(s.iscsi);
        if (task)
            scsi_free_scsi_task(task);
        return false;
    }
    auto* capacity = static_cast<scsi_readcapacity10*>(scsi_datain_unmarshall(task));
    if (!capacity || capacity->block_size == 0 || o.blockSize % capacity->block_size != 0) {
        s.failure = "unusable capacity or block size";
        scsi_free_scsi_task(task);
        return false;
    }
    s.blockLength = capacity->block_size;
    s.sectors = uint64_t(capacity->lba) + 1;
    scsi_free_scsi_task(task);
    s.regionBlocks = o.regionBytes ? std::min<uint64_t>(o.regionBytes / s.blockLength, s.sectors) : s.sectors;
    if (s.regionBlocks < o.blockSize / s.blockLength) {
        s.failure = "the LUN is smaller than one block of the load";
        return false;
    }
    return true;
}

void runSession(Session& s, const Options& o, int index, std::atomic<int>& ready, Clock::time_point* end)
{
    s.options = &o;
    s.random.seed(0x9e3779b97f4a7c15ull * uint64_t(index + 1) ^ o.tag);
    bool ok = connectSession(s, o, index);
    if (!ok)
        s.failed = true;
    ready.fetch_add(1);
    // The main thread adds one more once it has set the end time.
    while (ready.load() <= o.sessions)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!ok)
        return;
    s.slots.resize(static_cast<size_t>(o.queueDepth));
    // Sessions of a fill run split the region between them.
    if (!o.random && o.sessions > 1)
        s.next = (s.regionBlocks / (o.blockSize / s.blockLength)) * uint64_t(index) / uint64_t(o.sessions);
    for (auto& slot : s.slots) {
        slot.session = &s;
        slot.buffer.assign(o.blockSize, 0);
        submit(s, slot);
    }
    const auto stall = std::chrono::seconds(o.timeoutSeconds);
    s.lastProgress = Clock::now();
    while (s.inFlight > 0) {
        const auto now = Clock::now();
        if (!s.stopping && !o.fill && now >= *end)
            s.stopping = true;
        if (now - s.lastProgress > stall) {
            s.failure = "no command completed for " + std::to_string(o.timeoutSeconds) + " s";
            s.failed = s.stopping = true;
            s.errors += static_cast<uint64_t>(s.inFlight);
            return;
        }
        pollfd p{iscsi_get_fd(s.iscsi), static_cast<short>(iscsi_which_events(s.iscsi)), 0};
        int r = poll(&p, 1, 100);
        if (r < 0)
            continue;
        if (iscsi_service(s.iscsi, r == 0 ? 0 : p.revents) < 0 || iscsi_get_fd(s.iscsi) < 0) {
            s.failure = std::string("connection failed: ") + iscsi_get_error(s.iscsi);
            // Destroying the context completes what is still queued: nothing may be submitted again.
            s.failed = s.stopping = true;
            s.errors += static_cast<uint64_t>(s.inFlight);
            return;
        }
    }
    if (iscsi_logout_sync(s.iscsi) != 0 && s.failure.empty()) {
        s.failure = std::string("logout failed: ") + iscsi_get_error(s.iscsi);
        s.failed = true;
    }
}

// Base 0 accepts decimal, 0x hexadecimal and leading-zero octal. The suffix is a binary multiple,
// so 4k is 4096 and 1m is 1048576.
uint64_t parseSize(const std::string& text)
{
    char* end = nullptr;
    uint64_t value = std::strtoull(text.c_str(), &end, 0);
    switch (end && *end ? *end : 0) {
    case 'k': case 'K': return value << 10;
    case 'm': case 'M': return value << 20;
    case 'g': case 'G': return value << 30;
    default: return value;
    }
}

bool parse(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "missing value for %s\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--portal") o.portal = value();
        else if (a == "--target") o.target = value();
        else if (a == "--lun") o.lun = std::atoi(value().c_str());
        else if (a == "--op") o.write = value() == "write";
        else if (a == "--pattern") o.random = value() != "seq";
        else if (a == "--bs") o.blockSize = static_cast<uint32_t>(parseSize(value()));
        else if (a == "--qd") o.queueDepth = std::atoi(value().c_str());
        else if (a == "--seconds") o.seconds = std::atof(value().c_str());
        else if (a == "--sessions") o.sessions = std::atoi(value().c_str());
        else if (a == "--region") o.regionBytes = parseSize(value());
        else if (a == "--timeout") o.timeoutSeconds = std::atoi(value().c_str());
        else if (a == "--tag") o.tag = static_cast<uint32_t>(std::strtoul(value().c_str(), nullptr, 0));
        else if (a == "--verify") o.verify = true;
        else if (a == "--fill") { o.fill = true; o.write = true; o.random = false; }
        else {
            std::fprintf(stderr, "unknown argument %s\n", a.c_str());
            return false;
        }
    }
    if (o.target.empty() || o.blockSize == 0 || o.blockSize % 512 != 0 || o.queueDepth < 1 || o.queueDepth > 1024 ||
        o.sessions < 1 || o.sessions > 256 || o.seconds <= 0 || o.timeoutSeconds < 1 || o.timeoutSeconds > 3600) {
        std::fprintf(stderr, "usage: vantrell-loadgen --target NAME [--portal HOST:PORT] [--op read|write] "
                             "[--pattern seq|rand] [--bs BYTES] [--qd N] [--seconds S] [--sessions N] "
                             "[--region BYTES] [--verify] [--fill] [--tag N] [--timeout S]\n");
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    if (!parse(argc, argv, o))
        return 2;
    std::vector<Session> sessions(static_cast<size_t>(o.sessions));
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    Clock::time_point end = Clock::now() + std::chrono::hours(24);
    auto start = Clock::now();
    for (int i = 0; i < o.sessions; ++i)
        threads.emplace_back(runSession, std::ref(sessions[size_t(i)]), std::cref(o), i, std::ref(ready), &end);
    while (ready.load() < o.sessions)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    start = Clock::now();
    end = start + std::chrono::microseconds(static_cast<int64_t>(o.seconds * 1e6));
    ready.fetch_add(1);
    for (auto& t : threads)
        t.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    uint64_t ops = 0, errors = 0, mismatches = 0, bytes = 0;
    std::vector<uint32_t> latencies;
    std::string failure;
    bool failed = false;
    for (auto& s : sessions) {
        failed = failed || s.failed;
        ops += s.ops;
        errors += s.errors;
        mismatches += s.mismatches;
        bytes += s.bytes;
        latencies.insert(latencies.end(), s.latenciesUs.begin(), s.latenciesUs.end());
        if (failure.empty() && !s.failure.empty())
            failure = s.failure;
        if (s.iscsi)
            iscsi_destroy_context(s.iscsi);
        for (auto& slot : s.slots)
            if (slot.task)
                scsi_free_scsi_task(slot.task);
        if (s.lostTask)
            scsi_free_scsi_task(s.lostTask);
    }
    std::sort(latencies.begin(), latencies.end());
    auto percentile = [&](double p) -> uint32_t {
        if (latencies.empty())
            return 0;
        return latencies[std::min(latencies.size() - 1, static_cast<size_t>(p * double(latencies.size())))];
    };
    std::printf("ops=%" PRIu64 " errors=%" PRIu64 " mismatches=%" PRIu64 " iops=%.0f mbps=%.1f p50_us=%u p99_us=%u\n",
                ops, errors, mismatches, elapsed > 0 ? double(ops) / elapsed : 0.0,
                elapsed > 0 ? double(bytes) / elapsed / 1e6 : 0.0, percentile(0.50), percentile(0.99));
    if (!failure.empty())
        std::fprintf(stderr, "first failure: %s\n", failure.c_str());
    return (failed || errors || mismatches || ops == 0) ? 1 : 0;
}
