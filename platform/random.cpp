/*
 * Fills buffers with random bytes from getrandom and hands out sources through a replaceable
 * factory.
 */
#include "platform/random.h"

#include <cerrno>
#include <cstdint>
#include <sys/random.h>

bool CryptoRandomSource::generate(void* buffer, size_t length)
{
    auto* out = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    while (done < length) {
        // May return fewer bytes than asked for, so each round goes on behind those already
        // written. When generate returns false, the buffer can be partly filled.
        ssize_t n = getrandom(out + done, length - done, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

namespace {
RandomSource* defaultFactory() { return new CryptoRandomSource; }
RandomSourceFactory g_factory = defaultFactory;
}

RandomSource* createRandomSource() { return g_factory(); }

void setRandomSourceFactory(RandomSourceFactory factory)
{
    g_factory = factory ? factory : defaultFactory;
}
