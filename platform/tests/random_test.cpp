/*
 * Checks that the random source fills whole buffers with differing data, and that the factory
 * behind createRandomSource() can be swapped for a failing source and put back.
 */
#include "platform/random.h"

#include <gtest/gtest.h>
#include <cstdint>
#include <cstring>
#include <memory>

namespace {

TEST(Random, FillsWholeBuffersAndDiffers)
{
    // The caller owns the source the factory returns.
    std::unique_ptr<RandomSource> source(createRandomSource());
    ASSERT_TRUE(source);
    uint8_t a[32], b[32];
    std::memset(a, 0, sizeof a);
    std::memset(b, 0, sizeof b);
    ASSERT_TRUE(source->generate(a, sizeof a));
    ASSERT_TRUE(source->generate(b, sizeof b));
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
    // A large request is filled to the end, not only in its first part.
    std::unique_ptr<uint8_t[]> big(new uint8_t[1 << 20]());
    ASSERT_TRUE(source->generate(big.get(), 1 << 20));
    // The buffer starts zeroed, so an unfilled tail would count 64 zeros; random bytes average a
    // quarter of one, which leaves 16 as a wide margin.
    size_t zeroTail = 0;
    for (size_t i = (1 << 20) - 64; i < (1 << 20); ++i)
        zeroTail += big[i] == 0;
    EXPECT_LT(zeroTail, 16u);
    // A request for no bytes counts as success.
    EXPECT_TRUE(source->generate(a, 0));
}

class FailingSource : public RandomSource {
public:
    bool generate(void*, size_t) override { return false; }
};

TEST(Random, FactoryCanBeReplacedAndRestored)
{
    setRandomSourceFactory([]() -> RandomSource* { return new FailingSource; });
    std::unique_ptr<RandomSource> failing(createRandomSource());
    uint8_t a[4];
    EXPECT_FALSE(failing->generate(a, sizeof a));
    // Null brings the built-in factory back; without it later cases would get the failing source.
    setRandomSourceFactory(nullptr);
    std::unique_ptr<RandomSource> real(createRandomSource());
    EXPECT_TRUE(real->generate(a, sizeof a));
}

} // namespace
