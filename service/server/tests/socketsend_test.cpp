/*
 * Tests sendAllIov on a Unix stream socket pair with a long iovec array, a closed peer and empty
 * input. In the long case a second thread drains the other end while the main thread sends, and
 * the bytes are compared afterwards.
 */
#include "socketsend.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct SocketPair {
    int fds[2] = {-1, -1};
    SocketPair() { EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds)); }
    ~SocketPair()
    {
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
    }
};

std::vector<uint8_t> readAll(int fd, size_t expected)
{
    std::vector<uint8_t> out;
    out.reserve(expected);
    uint8_t buf[65536];
    // One read returns only what has arrived, so the loop goes on to the expected size. End of
    // stream or an error gives a short vector, which the comparison reports.
    while (out.size() < expected) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

// More iovecs than IOV_MAX, with a small send buffer so the kernel takes them in partial writes.
TEST(SendAllIov, SplitsAtIovMaxAndLoopsOverPartialWrites)
{
    SocketPair sp;
    int small = 4096;
    ASSERT_EQ(0, setsockopt(sp.fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small));

    const size_t count = IOV_MAX * 4 + 3;   // like a large read at small segments
    std::vector<std::vector<uint8_t>> chunks(count);
    std::vector<iovec> iov(count);
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) {
        // Lengths run from 1 to 97 and the fill byte changes with each chunk, so lost or swapped
        // chunks show up.
        chunks[i].assign(1 + (i % 97), uint8_t(i * 7));
        if (i % 50 == 0)
            chunks[i].clear();            // empty entries are allowed
        iov[i] = {chunks[i].data(), chunks[i].size()};
        total += chunks[i].size();
    }

    std::vector<uint8_t> received;
    // The reader must already run during the send: the data exceeds the socket buffers, and a
    // blocking send would wait forever.
    std::thread reader([&] { received = readAll(sp.fds[1], total); });
    EXPECT_EQ(0, sendAllIov(sp.fds[0], iov.data(), count));
    reader.join();

    std::vector<uint8_t> expected;
    for (auto& c : chunks)
        expected.insert(expected.end(), c.begin(), c.end());
    EXPECT_EQ(received, expected);
}

TEST(SendAllIov, APeerThatIsGoneIsAnErrorWithoutSignal)
{
    SocketPair sp;
    close(sp.fds[1]);
    // Keeps the destructor from closing the same descriptor number twice.
    sp.fds[1] = -1;
    uint8_t data[100] = {};
    iovec iov{data, sizeof data};
    int rc = sendAllIov(sp.fds[0], &iov, 1);   // SIGPIPE would end the test process
    EXPECT_EQ(rc, EPIPE);
}

TEST(SendAllIov, NothingToSendSucceeds)
{
    SocketPair sp;
    iovec iov{nullptr, 0};
    EXPECT_EQ(0, sendAllIov(sp.fds[0], &iov, 1));
    EXPECT_EQ(0, sendAllIov(sp.fds[0], nullptr, 0));
}

} // namespace
