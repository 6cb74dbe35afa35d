// Random bytes from the kernel's generator (getrandom(2)). A failure is reported, never papered over:
// callers refuse what needed the bytes.
#pragma once

#include <cstddef>

class RandomSource {
public:
    virtual ~RandomSource() = default;
    // Fills the whole buffer; false when the bytes could not be had.
    virtual bool generate(void* buffer, size_t length) = 0;
};

// getrandom(2), looping over EINTR and short reads.
class CryptoRandomSource : public RandomSource {
public:
    bool generate(void* buffer, size_t length) override;
};

// A new source from the current factory (CryptoRandomSource unless a test replaced it); caller deletes.
RandomSource* createRandomSource();
// Tests: replace the factory (null restores the default). Not thread-safe against createRandomSource.
using RandomSourceFactory = RandomSource* (*)();
void setRandomSourceFactory(RandomSourceFactory factory);
