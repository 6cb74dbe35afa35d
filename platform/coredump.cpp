/*
 * Writes an ELF core of the running process from within a fault handler. The faulting thread
 * stores its own registers, signals the other threads so that each leaves its context in a slot
 * and waits, then clones a child whose copied address space is the snapshot. The child reads the
 * memory map, works out every size and offset, and writes headers, notes and memory contents in
 * that order, while the parent waits for it and then lets the threads go. The phases share static
 * buffers, so one dump runs at a time, and the start-up preparation has to come before the first
 * of them.
 */
#include "platform/coredump.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/procfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__x86_64__)
#include <asm/prctl.h>
#endif

namespace platform {

namespace {

// Raw system calls: the child of a multi-threaded process may call nothing else, and the sanitizers'
// wrappers of read/write would check (and refuse) the very memory a dump copies.
long sysOpen(const char* path, int flags, int mode) { return syscall(SYS_openat, AT_FDCWD, path, flags, mode); }
// syscall() reports a kernel error as -1 with the code in errno; the retry loops and error returns
// below depend on both.
long sysRead(int fd, void* buffer, size_t count) { return syscall(SYS_read, fd, buffer, count); }
long sysWrite(int fd, const void* buffer, size_t count) { return syscall(SYS_write, fd, buffer, count); }
long sysClose(int fd) { return syscall(SYS_close, fd); }
long sysSeek(int fd, long offset, int whence) { return syscall(SYS_lseek, fd, offset, whence); }

// The unit for the alignment of the contents, the residency query, the page-by-page copy and the
// offsets in the file note.
constexpr size_t kPage = 4096;
constexpr size_t kMaxSegments = 8192;
// Mappings larger than this (sanitizer shadow, huge reservations) are listed without their contents.
constexpr uint64_t kMaxSegmentContents = 1ull << 30;

// One line of the memory map that is kept, written later as one PT_LOAD. flags holds PF_ bits;
// without contents the segment is still listed, but with a file size of zero.
struct Segment {
    uint64_t start, end, offset;
    uint32_t flags;
    bool contents;
    bool anonymous;
    uint32_t nameOffset;  // in g_names, or UINT32_MAX without a file
};

// Prepared at start-up.
char g_auxv[4096];
// Bytes of g_auxv that are filled; the note carries this many, not the whole buffer.
size_t g_auxvLength = 0;
char g_fname[16];
char g_psargs[80];

// Used only in the child (its own copy-on-write pages).
char g_maps[4 << 20];
Segment g_segments[kMaxSegments];
char g_names[256 * 1024];
// One byte per page for mincore, so a query covers 256 pages, which is 1 MiB.
unsigned char g_residency[256];

// Loops because a /proc file may arrive in several pieces. Returns 0 when the file cannot be
// opened, and after a read error whatever came before it. No NUL is added, so callers that need
// one pass a capacity one smaller than the buffer.
size_t readWholeFile(const char* path, char* buffer, size_t capacity)
{
    long fd = sysOpen(path, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    size_t length = 0;
    while (length < capacity) {
        long n = sysRead(int(fd), buffer + length, capacity - length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        length += size_t(n);
    }
    sysClose(int(fd));
    return length;
}

// Continues after short writes and interruptions. A length of zero succeeds without a system call,
// which the padding writes use. After a failure part of the data may already be in the file and
// its position moved.
bool writeAll(int fd, const void* data, size_t length)
{
    const char* p = static_cast<const char*>(data);
    while (length) {
        long n = sysWrite(fd, p, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        length -= size_t(n);
    }
    return true;
}

// Reads lower-case hex digits and leaves p on the first other character: "7f00-" gives 0x7f00 with
// p at the '-'. Without any digit the result is 0 and p stays where it was.
uint64_t parseHex(const char*& p)
{
    uint64_t v = 0;
    for (;; ++p) {
        char c = *p;
        if (c >= '0' && c <= '9')
            v = v * 16 + uint64_t(c - '0');
        else if (c >= 'a' && c <= 'f')
            v = v * 16 + uint64_t(c - 'a' + 10);
        else
            return v;
    }
}

bool startsWith(const char* text, const char* prefix)
{
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Parses /proc/self/maps into g_segments; returns the count.
size_t readMappings(size_t* namesLength)
{
    // One byte of the buffer is held back for the NUL stored below, which ends both the strchr
    // search and the parsing loop.
    size_t length = readWholeFile("/proc/self/maps", g_maps, sizeof g_maps - 1);
    // A listing cut short loses its incomplete last line.
    if (length == sizeof g_maps - 1)
        while (length && g_maps[length - 1] != '\n')
            --length;
    g_maps[length] = '\0';
    size_t count = 0;
    *namesLength = 0;
    const char* p = g_maps;
    // Mappings after the first 8192 kept ones are left out of the core.
    while (*p && count < kMaxSegments) {
        const char* lineEnd = std::strchr(p, '\n');
        if (!lineEnd)
            lineEnd = p + std::strlen(p);
        // For example "7f5c1000-7f5c3000 r-xp 00002000 08:01 1234 /lib/x.so" gives start
        // 0x7f5c1000, end 0x7f5c3000, flags PF_R and PF_X, and offset 0x2000.
        Segment s{};
        s.start = parseHex(p);
        if (*p == '-')
            ++p;
        s.end = parseHex(p);
        while (*p == ' ')
            ++p;
        bool readable = p[0] == 'r';
        if (p[0] == 'r') s.flags |= PF_R;
        if (p[1] == 'w') s.flags |= PF_W;
        if (p[2] == 'x') s.flags |= PF_X;
        // Steps over all four permission characters; the fourth, private or shared, is not kept.
        p += 4;
        while (*p == ' ')
            ++p;
        s.offset = parseHex(p);
        // device, inode
        for (int field = 0; field < 2; ++field) {
            while (*p == ' ')
                ++p;
            while (*p && *p != ' ' && *p != '\n')
                ++p;
        }
        while (*p == ' ')
            ++p;
        const char* name = p;
        // The name runs to the end of the line and not to the next space, so a path with spaces
        // stays whole.
        size_t nameLength = size_t(lineEnd - p);
        s.nameOffset = UINT32_MAX;
        // Covers nameless mappings and bracketed ones such as [heap] and [stack]; for these the
        // copy asks which pages are resident.
        s.anonymous = nameLength == 0 || name[0] == '[';
        if (nameLength && name[0] == '/' && *namesLength + nameLength + 1 <= sizeof g_names) {
            std::memcpy(g_names + *namesLength, name, nameLength);
            g_names[*namesLength + nameLength] = '\0';
            s.nameOffset = uint32_t(*namesLength);
            *namesLength += nameLength + 1;
        }
        // name is not terminated at its line end but runs on into the rest of the listing, so only
        // prefixes can be compared here.
        bool special = startsWith(name, "[vvar") || startsWith(name, "[vsyscall]") || startsWith(name, "/dev/");
        s.contents = readable && !special && s.end - s.start <= kMaxSegmentContents;
        // Restarts from the line end found at the top, wherever the field parsing stopped.
        p = *lineEnd ? lineEnd + 1 : lineEnd;
        if (!readable || startsWith(name, "[vsyscall]"))
            continue;
        g_segments[count++] = s;
    }
    return count;
}

// Bytes a note takes in the file: header, name and contents, the last two padded to 4. With the
// name length 5 used throughout and 13 bytes of contents that is 12 + 8 + 16 = 36. It must agree
// with what writeNote puts out, because offsets are fixed from it before any note is written.
size_t noteSize(size_t nameLength, size_t descLength)
{
    return sizeof(Elf64_Nhdr) + ((nameLength + 4) & ~size_t(3)) + ((descLength + 3) & ~size_t(3));
}

// The header states the unpadded lengths, 5 for "CORE" with its NUL, while 8 name bytes and up to
// 3 zeros after the contents are written to keep the next note aligned.
bool writeNote(int fd, uint32_t type, const void* desc, size_t descLength)
{
    static const char kName[8] = "CORE";
    Elf64_Nhdr header{};
    header.n_namesz = 5;
    header.n_descsz = uint32_t(descLength);
    header.n_type = type;
    static const char zeros[8] = {};
    return writeAll(fd, &header, sizeof header) && writeAll(fd, kName, 8) && writeAll(fd, desc, descLength) &&
           writeAll(fd, zeros, ((descLength + 3) & ~size_t(3)) - descLength);
}

// Puts the registers into the order that pr_reg prescribes, which differs from that of the signal
// context. The fs and gs bases are not part of the context and so come in as arguments.
void fillRegisters(elf_prstatus* status, const ucontext_t* uc, unsigned long fsBase, unsigned long gsBase)
{
#if defined(__x86_64__)
    const greg_t* g = uc->uc_mcontext.gregs;
    elf_greg_t* r = status->pr_reg;
    r[0] = elf_greg_t(g[REG_R15]);
    r[1] = elf_greg_t(g[REG_R14]);
    r[2] = elf_greg_t(g[REG_R13]);
    r[3] = elf_greg_t(g[REG_R12]);
    r[4] = elf_greg_t(g[REG_RBP]);
    r[5] = elf_greg_t(g[REG_RBX]);
    r[6] = elf_greg_t(g[REG_R11]);
    r[7] = elf_greg_t(g[REG_R10]);
    r[8] = elf_greg_t(g[REG_R9]);
    r[9] = elf_greg_t(g[REG_R8]);
    r[10] = elf_greg_t(g[REG_RAX]);
    r[11] = elf_greg_t(g[REG_RCX]);
    r[12] = elf_greg_t(g[REG_RDX]);
    r[13] = elf_greg_t(g[REG_RSI]);
    r[14] = elf_greg_t(g[REG_RDI]);
    r[15] = ~elf_greg_t(0);  // orig_rax: not in a system call
    r[16] = elf_greg_t(g[REG_RIP]);
    // Three selectors are packed in one value, 16 bits each: cs lowest, then gs, then fs. 0x33
    // therefore means cs 0x33 with fs and gs zero.
    uint64_t csgsfs = uint64_t(g[REG_CSGSFS]);
    r[17] = csgsfs & 0xffff;  // cs
    r[18] = elf_greg_t(g[REG_EFL]);
    r[19] = elf_greg_t(g[REG_RSP]);
    r[20] = 0x2b;  // ss of user mode
    r[21] = fsBase;
    r[22] = gsBase;
    r[23] = 0;                         // ds
    r[24] = 0;                         // es
    r[25] = (csgsfs >> 32) & 0xffff;   // fs
    r[26] = (csgsfs >> 16) & 0xffff;   // gs
#elif defined(__aarch64__)
    (void)fsBase;
    (void)gsBase;
    elf_greg_t* r = status->pr_reg;
    for (int i = 0; i < 31; ++i)
        r[i] = uc->uc_mcontext.regs[i];
    r[31] = uc->uc_mcontext.sp;
    r[32] = uc->uc_mcontext.pc;
    r[33] = uc->uc_mcontext.pstate;
#else
#error "registers of this architecture are not written yet"
#endif
}

// arch_prctl answers for the calling thread only, so each thread has to run this itself: the
// others in their signal handler, the faulting one in writeCoreDump. Debuggers need the fs base to
// find thread-local variables.
void threadBases(unsigned long* fsBase, unsigned long* gsBase)
{
    *fsBase = 0;
    *gsBase = 0;
#if defined(__x86_64__)
    syscall(SYS_arch_prctl, ARCH_GET_FS, fsBase);
    syscall(SYS_arch_prctl, ARCH_GET_GS, gsBase);
#endif
}

// The other threads' registers: each is sent a signal whose handler copies its context into a slot and
// waits there until the snapshot has been written, so its stack in the snapshot matches its registers.
constexpr size_t kMaxThreads = 1024;
// The collecting thread sets tid and state 0 before it sends the signal; the handler fills the
// rest and stores state 1 last. The other fields may be read only once state is 1.
struct ThreadSlot {
    pid_t tid;
    std::atomic<int> state;  // 0 asked, 1 context stored
    ucontext_t context;
#if defined(__x86_64__)
    // context holds just a pointer to the floating-point state, which lies in the signal frame, so
    // the state itself is copied here.
    struct _libc_fpstate fp;
#endif
    unsigned long fsBase, gsBase;
};
ThreadSlot g_threads[kMaxThreads];
std::atomic<size_t> g_threadCount{0};
std::atomic<bool> g_collecting{false};
// Starts as true so that a snapshot signal arriving outside a collection returns at once.
std::atomic<bool> g_released{true};
char g_taskListing[64 * 1024];

// A function because SIGRTMIN is not a compile-time constant in glibc.
int snapshotSignal() { return SIGRTMIN + 4; }

// Sleeps one millisecond; the wait loops count their limits in these steps, so 1000 rounds make
// about a second.
void pauseBriefly()
{
    struct timespec pause{0, 1000000};
    syscall(SYS_nanosleep, &pause, nullptr);
}

void snapshotHandler(int, siginfo_t*, void* context)
{
    if (!g_collecting.load() || g_released.load())
        return;
    // The signal may land between a system call of the interrupted code and its look at errno, so
    // the value is put back at the end.
    int savedErrno = errno;
    pid_t self = pid_t(syscall(SYS_gettid));
    size_t count = g_threadCount.load();
    for (size_t i = 0; i < count; ++i) {
        ThreadSlot& slot = g_threads[i];
        if (slot.tid != self || slot.state.load() != 0)
            continue;
        std::memcpy(&slot.context, context, sizeof slot.context);
#if defined(__x86_64__)
        const ucontext_t* uc = static_cast<const ucontext_t*>(context);
        if (uc->uc_mcontext.fpregs)
            std::memcpy(&slot.fp, uc->uc_mcontext.fpregs, sizeof slot.fp);
#endif
        threadBases(&slot.fsBase, &slot.gsBase);
        // Stored after everything else in the slot, since the collecting thread reads the slot as
        // soon as it sees 1.
        slot.state.store(1);
        // Held until the dump is written (at most a minute).
        for (int wait = 0; wait < 60000 && !g_released.load(); ++wait)
            pauseBriefly();
        break;
    }
    errno = savedErrno;
}

// Asks every other thread of the process for its registers; waits up to a second for the answers.
void collectThreads(pid_t pid, pid_t self)
{
    // Count and flags are reset before the listing, so if the task directory cannot be opened the
    // dump goes on with no other threads instead of stale slots.
    g_threadCount.store(0);
    g_released.store(false);
    g_collecting.store(true);
    long fd = sysOpen("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0)
        return;
    size_t count = 0;
    for (;;) {
        long n = syscall(SYS_getdents64, fd, g_taskListing, sizeof g_taskListing);
        if (n <= 0)
            break;
        for (long offset = 0; offset < n;) {
            const char* entry = g_taskListing + offset;
            // Fields of a getdents64 record are taken by offset: the record length is at 16 and
            // the name at 19, after two 8-byte fields, the length and a type byte.
            unsigned short recordLength;
            std::memcpy(&recordLength, entry + 16, sizeof recordLength);
            const char* name = entry + 19;
            offset += recordLength;
            // Skips "." and "..".
            if (name[0] < '0' || name[0] > '9')
                continue;
            long tid = 0;
            for (const char* c = name; *c >= '0' && *c <= '9'; ++c)
                tid = tid * 10 + (*c - '0');
            // The faulting thread is left out because its registers come from the fault context,
            // and it could not wait for itself. Threads beyond 1024 are neither asked nor held.
            if (tid == self || count >= kMaxThreads)
                continue;
            g_threads[count].tid = pid_t(tid);
            g_threads[count].state.store(0);
            ++count;
        }
    }
    sysClose(int(fd));
    // Must be stored before the first signal goes out: a handler reads the count once and would
    // not find its slot under a smaller one.
    g_threadCount.store(count);
    for (size_t i = 0; i < count; ++i)
        syscall(SYS_tgkill, pid, g_threads[i].tid, snapshotSignal());
    // A thread that has exited or blocks the signal never answers; after about a second the dump
    // proceeds without its registers.
    for (int wait = 0; wait < 1000; ++wait) {
        size_t answered = 0;
        for (size_t i = 0; i < count; ++i)
            answered += g_threads[i].state.load() == 1;
        if (answered == count)
            break;
        pauseBriefly();
    }
}

// Both ways out of writeCoreDump after the collection call this; otherwise the held threads would
// stand still until their own limit of about a minute ran out.
void releaseThreads()
{
    g_released.store(true);
    g_collecting.store(false);
}

// Filled by the parent before the clone and read by the child from its copy, because the ids and
// registers must be those of the faulting process. It is static since 1024 status records are far
// too much for a signal stack.
struct DumpInput {
    int fd;
    pid_t pid;
    pid_t ppid;
    pid_t tid;
    const FaultContext* fault;
    elf_prstatus status;
    elf_prstatus others[kMaxThreads];  // the answered threads, in g_threads order
    size_t otherCount;
};
DumpInput g_input;

// Runs in the child, so /proc/self/maps describes the frozen copy. The file is laid out as ELF
// header, program headers, notes, a gap up to the next page, then the contents. All sizes are
// computed first, since the headers that state them are written before the data. Returns 0 or an
// errno value.
int writeCore(const DumpInput& in)
{
    size_t namesLength = 0;
    size_t count = readMappings(&namesLength);

    // NT_FILE: count, page size, (start, end, page offset) per file mapping, then the names.
    size_t fileCount = 0;
    for (size_t i = 0; i < count; ++i)
        if (g_segments[i].nameOffset != UINT32_MAX)
            ++fileCount;
    // Two 8-byte words, three per mapping, then the names: 3 mappings and 101 name bytes give 16 +
    // 72 + 101 = 189, padded to 192 in the file.
    size_t fileNoteLength = 16 + fileCount * 24 + namesLength;

    bool haveFp = false;
#if defined(__x86_64__)
    haveFp = in.fault->context && in.fault->context->uc_mcontext.fpregs;
#endif
    elf_prpsinfo info{};
    info.pr_state = 0;
    info.pr_sname = 'R';
    info.pr_pid = in.pid;
    info.pr_ppid = in.ppid;
    info.pr_uid = uint32_t(getuid());
    info.pr_gid = uint32_t(getgid());
    std::memcpy(info.pr_fname, g_fname, sizeof info.pr_fname);
    std::memcpy(info.pr_psargs, g_psargs, sizeof info.pr_psargs);

    // Has to count exactly the notes written below, under the same conditions; a difference would
    // shift the note segment's end away from p_filesz.
    size_t notesLength = noteSize(5, sizeof(elf_prstatus)) + noteSize(5, sizeof(elf_prpsinfo)) +
                         noteSize(5, g_auxvLength) + noteSize(5, fileNoteLength);
#if defined(__x86_64__)
    if (haveFp)
        notesLength += noteSize(5, sizeof(elf_fpregset_t));
    notesLength += in.otherCount * noteSize(5, sizeof(elf_fpregset_t));
#endif
    notesLength += in.otherCount * noteSize(5, sizeof(elf_prstatus));

    // One more than the mappings, for the PT_NOTE entry.
    size_t phnum = count + 1;
    uint64_t headersEnd = sizeof(Elf64_Ehdr) + phnum * sizeof(Elf64_Phdr);
    // Rounds up to a page. With 100 mappings the headers end at 64 + 101 * 56 = 5720; 10000 bytes
    // of notes lead to 15720, and the contents start at 16384.
    uint64_t offset = (headersEnd + notesLength + kPage - 1) & ~uint64_t(kPage - 1);

    Elf64_Ehdr eh{};
    std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = ELFCLASS64;
    eh.e_ident[EI_DATA] = ELFDATA2LSB;
    eh.e_ident[EI_VERSION] = EV_CURRENT;
    eh.e_ident[EI_OSABI] = ELFOSABI_NONE;
    eh.e_type = ET_CORE;
#if defined(__x86_64__)
    eh.e_machine = EM_X86_64;
#else
    eh.e_machine = EM_AARCH64;
#endif
    eh.e_version = EV_CURRENT;
    eh.e_phoff = sizeof(Elf64_Ehdr);
    eh.e_ehsize = sizeof(Elf64_Ehdr);
    eh.e_phentsize = sizeof(Elf64_Phdr);
    // At most 8193, so it fits the 16-bit field and stays below the value that ELF reserves for
    // larger counts.
    eh.e_phnum = uint16_t(phnum);
    // A write that ends without an error code becomes EIO, so a failure cannot come back as 0,
    // which means success.
    if (!writeAll(in.fd, &eh, sizeof eh))
        return errno ? errno : EIO;

    Elf64_Phdr note{};
    note.p_type = PT_NOTE;
    note.p_offset = headersEnd;
    note.p_filesz = notesLength;
    note.p_align = 4;
    if (!writeAll(in.fd, &note, sizeof note))
        return errno ? errno : EIO;
    // Advances by the file size of each segment, just as offset does in the copy loop at the end;
    // the two must stay in step or the headers would point at the wrong bytes.
    uint64_t dataOffset = offset;
    for (size_t i = 0; i < count; ++i) {
        const Segment& s = g_segments[i];
        Elf64_Phdr ph{};
        ph.p_type = PT_LOAD;
        ph.p_flags = s.flags;
        ph.p_offset = dataOffset;
        ph.p_vaddr = s.start;
        ph.p_memsz = s.end - s.start;
        ph.p_filesz = s.contents ? ph.p_memsz : 0;
        ph.p_align = kPage;
        dataOffset += ph.p_filesz;
        if (!writeAll(in.fd, &ph, sizeof ph))
            return errno ? errno : EIO;
    }

    // The faulting thread goes first because debuggers take the first NT_PRSTATUS as the current
    // thread. A floating-point note belongs to the status note before it.
    if (!writeNote(in.fd, NT_PRSTATUS, &in.status, sizeof in.status))
        return errno ? errno : EIO;
#if defined(__x86_64__)
    if (haveFp && !writeNote(in.fd, NT_PRFPREG, in.fault->context->uc_mcontext.fpregs, sizeof(elf_fpregset_t)))
        return errno ? errno : EIO;
#endif
    if (!writeNote(in.fd, NT_PRPSINFO, &info, sizeof info) || !writeNote(in.fd, NT_AUXV, g_auxv, g_auxvLength))
        return errno ? errno : EIO;
    // written counts answered threads while i counts slots: if slots 0 and 2 answered, they use
    // others[0] and others[1]. The bound on written keeps the notes within the number the sizes
    // were computed for.
    for (size_t i = 0, written = 0; i < g_threadCount.load() && written < in.otherCount; ++i) {
        if (g_threads[i].state.load() != 1)
            continue;
        if (!writeNote(in.fd, NT_PRSTATUS, &in.others[written], sizeof(elf_prstatus)))
            return errno ? errno : EIO;
#if defined(__x86_64__)
        if (!writeNote(in.fd, NT_PRFPREG, &g_threads[i].fp, sizeof(elf_fpregset_t)))
            return errno ? errno : EIO;
#endif
        ++written;
    }
    {
        // Written piece by piece and not through writeNote, because its contents never lie
        // together in one buffer.
        Elf64_Nhdr header{};
        header.n_namesz = 5;
        header.n_descsz = uint32_t(fileNoteLength);
        header.n_type = NT_FILE;
        static const char kName[8] = "CORE";
        uint64_t head[2] = {fileCount, kPage};
        if (!writeAll(in.fd, &header, sizeof header) || !writeAll(in.fd, kName, 8) || !writeAll(in.fd, head, 16))
            return errno ? errno : EIO;
        for (size_t i = 0; i < count; ++i) {
            const Segment& s = g_segments[i];
            if (s.nameOffset == UINT32_MAX)
                continue;
            // File offsets are given in units of the page size announced in head: 0x2000 becomes
            // 2.
            uint64_t entry[3] = {s.start, s.end, s.offset / kPage};
            if (!writeAll(in.fd, entry, sizeof entry))
                return errno ? errno : EIO;
        }
        static const char zeros[4] = {};
        if (!writeAll(in.fd, g_names, namesLength) ||
            !writeAll(in.fd, zeros, ((fileNoteLength + 3) & ~size_t(3)) - fileNoteLength))
            return errno ? errno : EIO;
    }

    // Jumps the gap between the last note and the page where the first segment's contents begin.
    if (sysSeek(in.fd, long(offset), SEEK_SET) < 0)
        return errno;
    // Contents: pages the kernel cannot copy (a file mapping past its end) and anonymous pages that were
    // never touched stay holes in the file, which read back as zeros.
    for (size_t i = 0; i < count; ++i) {
        const Segment& s = g_segments[i];
        if (!s.contents)
            continue;
        for (uint64_t chunk = s.start; chunk < s.end;) {
            // A mapping of 0x180000 bytes is handled as 256 pages and then 128.
            uint64_t chunkEnd = chunk + sizeof g_residency * kPage;
            if (chunkEnd > s.end)
                chunkEnd = s.end;
            size_t pages = size_t((chunkEnd - chunk) / kPage);
            // Only anonymous memory is asked about, since a file page that is not resident can
            // still be read in. If mincore fails, every page of the chunk is tried.
            bool known = s.anonymous &&
                         syscall(SYS_mincore, reinterpret_cast<void*>(chunk), chunkEnd - chunk, g_residency) == 0;
            for (size_t page = 0; page < pages; ++page) {
                const void* address = reinterpret_cast<const void*>(chunk + page * kPage);
                bool present = !known || (g_residency[page] & 1);
                // For memory it cannot read, write returns an error instead of raising a signal.
                // The seek goes to the absolute end of the page, so the next page lands in its
                // place even after a partial write.
                if (!present || !writeAll(in.fd, address, kPage)) {
                    if (sysSeek(in.fd, long(offset + kPage), SEEK_SET) < 0)
                        return errno;
                }
                offset += kPage;
            }
            chunk = chunkEnd;
        }
    }
    // The file ends where the last segment ends, even when that is a hole.
    if (syscall(SYS_ftruncate, in.fd, long(offset)) != 0)
        return errno;
    return 0;
}

}  // namespace

// Has to run before the first writeCoreDump: the default action of a real-time signal ends the
// process, so without the handler the snapshot signal would kill it.
void prepareCoreDump()
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = snapshotHandler;
    // SA_ONSTACK uses a thread's alternate stack where it has one, and SA_RESTART resumes the
    // interrupted calls that can be resumed.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    // Blocks the other signals during the handler, so no further handler runs on a thread that is
    // being held.
    sigfillset(&action.sa_mask);
    sigaction(snapshotSignal(), &action, nullptr);

    g_auxvLength = readWholeFile("/proc/self/auxv", g_auxv, sizeof g_auxv);
    char comm[32] = {};
    size_t n = readWholeFile("/proc/self/comm", comm, sizeof comm - 1);
    while (n && comm[n - 1] == '\n')
        --n;
    std::memset(g_fname, 0, sizeof g_fname);
    // Keeps at most 15 characters; the buffer was cleared before, so a NUL follows.
    std::memcpy(g_fname, comm, n < sizeof g_fname - 1 ? n : sizeof g_fname - 1);
    char args[sizeof g_psargs] = {};
    n = readWholeFile("/proc/self/cmdline", args, sizeof args - 1);
    // Arguments are separated by NULs: the 8 bytes "prog\0-v\0" become "prog -v ", and the loop
    // after this one removes the trailing space. Longer command lines are cut at 79 bytes.
    for (size_t i = 0; i < n; ++i)
        if (args[i] == '\0')
            args[i] = ' ';
    while (n && args[n - 1] == ' ')
        args[--n] = '\0';
    std::memcpy(g_psargs, args, sizeof g_psargs);
    g_psargs[sizeof g_psargs - 1] = '\0';
}

// The order matters: the other threads must be held and their registers stored before the clone,
// so that the child's copy contains both. If the child fails, its errno value is returned and a
// partial file may remain.
int writeCoreDump(const char* path, const FaultContext& fault)
{
    int savedErrno = errno;
    long fd = sysOpen(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno;
    // The mode given to open counts only for a new file; an existing one with mode 0644 would
    // otherwise stay readable to others.
    syscall(SYS_fchmod, fd, 0600);

    DumpInput& in = g_input;
    // Clears what an earlier dump left; without a signal context the registers of the faulting
    // thread stay zero.
    std::memset(&in, 0, sizeof in);
    in.fd = int(fd);
    in.pid = pid_t(syscall(SYS_getpid));
    in.ppid = pid_t(syscall(SYS_getppid));
    in.tid = pid_t(syscall(SYS_gettid));
    in.fault = &fault;
    in.status.pr_info.si_signo = fault.signo;
    in.status.pr_info.si_code = fault.info ? fault.info->si_code : 0;
    in.status.pr_cursig = short(fault.signo);
    in.status.pr_pid = in.tid;
    in.status.pr_ppid = in.ppid;
    in.status.pr_pgrp = pid_t(syscall(SYS_getpgid, 0));
    in.status.pr_sid = pid_t(syscall(SYS_getsid, 0));
    if (fault.context) {
        unsigned long fsBase, gsBase;
        threadBases(&fsBase, &gsBase);
        fillRegisters(&in.status, fault.context, fsBase, gsBase);
    }

    // From here until releaseThreads the other threads may be stopped while holding any lock, so
    // nothing in between may take one.
    collectThreads(in.pid, in.tid);
    in.otherCount = 0;
    for (size_t i = 0; i < g_threadCount.load(); ++i) {
        ThreadSlot& slot = g_threads[i];
        if (slot.state.load() != 1)
            continue;
        elf_prstatus& other = in.others[in.otherCount++];
        other.pr_pid = slot.tid;
        other.pr_ppid = in.ppid;
        other.pr_pgrp = in.status.pr_pgrp;
        other.pr_sid = in.status.pr_sid;
        // As in the kernel's cores every thread carries the fatal signal; debuggers take it from any.
        other.pr_info.si_signo = fault.signo;
        other.pr_cursig = short(fault.signo);
        fillRegisters(&other, &slot.context, slot.fsBase, slot.gsBase);
    }

    // Without sharing flags or a new stack this behaves like fork, but skips the libc's fork
    // handlers and locks, one of which a held thread may own.
    long child = syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
    if (child < 0) {
        int e = errno;
        releaseThreads();
        sysClose(int(fd));
        return e;
    }
    if (child == 0) {
        int rc = writeCore(in);
        // An exit status carries 8 bits, so a larger code becomes EIO; 256 would otherwise arrive
        // as 0. The raw call also runs no exit handlers and flushes no stdio buffers copied from
        // the parent.
        syscall(SYS_exit_group, rc > 255 ? EIO : rc);
    }
    int status = 0;
    int result;
    for (;;) {
        long w = syscall(SYS_wait4, child, &status, 0, 0);
        if (w >= 0) {
            // A child ended by a signal has no exit status and is reported as EIO.
            result = WIFEXITED(status) ? WEXITSTATUS(status) : EIO;
            break;
        }
        if (errno != EINTR) {
            result = errno;
            break;
        }
    }
    // The threads are held until the child has finished, not merely until the clone.
    releaseThreads();
    sysClose(int(fd));
    errno = savedErrno;
    return result;
}

}  // namespace platform
