/*
 * Tests the CHAP helpers from the bottom up: recognising and decoding binary values written as hex
 * or base64, computing and comparing digests, and matching an entry against target and peer names.
 * Digests are checked against a separate MD5 over the same bytes. The description of an entry is
 * searched to make sure that neither secret shows up in it.
 */
#include "chap.h"

#include <gtest/gtest.h>
#include <cstring>
#include <string>

#include "platform/md5.h"

namespace {

TEST(ChapBinary, FormsOfBinaryValues)
{
    // A prefix alone is no value. Base64 must come in groups of four characters with at most two
    // '=' at the very end, so "0bAA=A" and "0bA===" both fail.
    const struct { const char* value; bool hex; bool base64; } cases[] = {
        {"0x1f", true, false}, {"0XAbCd", true, false}, {"0x", false, false}, {"0x1g", false, false},
        {"0bAAAA", false, true}, {"0BAA==", false, true}, {"0bAAA=", false, true}, {"0bAA=A", false, false},
        {"0bA===", false, false}, {"0bAAAAA", false, false}, {"0bAA", false, false}, {"0b+/+/", false, true},
        {"0b****", false, false}, {"1x12", false, false}, {"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isHexValue(c.value), c.hex) << c.value;
        EXPECT_EQ(isBase64Value(c.value), c.base64) << c.value;
    }
}

TEST(ChapBinary, DecodesHexWithOddDigitsAndCapacity)
{
    uint8_t buffer[32];
    // 31 digits: the first alone makes the first byte.
    std::string odd = "0x" + std::string("f") + std::string(30, 'a');
    // 31 digits give 16 bytes: 0x0f from the single digit, then 15 pairs.
    ASSERT_EQ(decodeBinary(odd.c_str(), buffer, sizeof buffer), 16);
    EXPECT_EQ(buffer[0], 0x0f);
    EXPECT_EQ(buffer[1], 0xaa);
    // Too small a buffer is no error: of five bytes the first two are stored, and the result is
    // the number stored.
    EXPECT_EQ(decodeBinary("0x0102030405", buffer, 2), 2);
    EXPECT_EQ(buffer[1], 0x02);
    EXPECT_EQ(decodeBinary("0xZZ", buffer, sizeof buffer), -1);
    EXPECT_EQ(decodeBinary("0bABC", buffer, sizeof buffer), -1);
}

TEST(ChapBinary, Base64RoundTripsAndCounts)
{
    uint8_t bytes[32];
    for (size_t i = 0; i < sizeof bytes; ++i)
        bytes[i] = uint8_t(i * 7 + 3);
    // Lengths 1, 2 and 3 cover two, one and no padding characters.
    for (size_t n : {1u, 2u, 3u, 16u, 32u}) {
        String encoded = encodeBinary(bytes, n);
        ASSERT_TRUE(isBase64Value(encoded.text())) << n;
        uint8_t out[40] = {};
        EXPECT_EQ(decodeBinary(encoded.text(), out, sizeof out), int(n));
        EXPECT_EQ(std::memcmp(out, bytes, n), 0) << n;
    }
    // A 32-byte challenge is "0b" and 44 characters.
    EXPECT_EQ(encodeBinary(bytes, 32).length(), 46);
    EXPECT_STREQ(encodeBase64Value(reinterpret_cast<const uint8_t*>("foobar"), 6).text(), "Zm9vYmFy");
    EXPECT_STREQ(encodeBase64Value(reinterpret_cast<const uint8_t*>("fo"), 2).text(), "Zm8=");
    // Groups are decoded only while three bytes of room remain.
    uint8_t small[4];
    // After "foo" one byte of room is left, so the group for "bar" is not started.
    EXPECT_EQ(decodeBinary("0bZm9vYmFy", small, sizeof small), 3);
}

TEST(ChapBinary, DigestAndComparison)
{
    const uint8_t challenge[] = {1, 2, 3, 4};
    uint8_t digest[16], expected[16];
    chapDigest(7, "secretsecret", 12, challenge, sizeof challenge, digest);
    // The hashed bytes are the identifier 7, the 12-byte secret and the 4-byte challenge, 17 in
    // all.
    uint8_t input[1 + 12 + 4] = {7};
    std::memcpy(input + 1, "secretsecret", 12);
    std::memcpy(input + 13, challenge, 4);
    Md5::digest(input, sizeof input, expected);
    EXPECT_TRUE(constantTimeEquals(digest, expected, 16));
    // Changes a single bit in the last byte, so a comparison that stopped early would miss it.
    expected[15] ^= 1;
    EXPECT_FALSE(constantTimeEquals(digest, expected, 16));
}

TEST(ChapEntry, MatchingAndDescriptionWithoutSecrets)
{
    // An empty target applies to every target and an empty peer name accepts every name; where
    // they are set, both match without regard to case.
    ChapEntry any("", "", "", "", "localsecret12");
    EXPECT_TRUE(any.appliesTo(""));
    EXPECT_TRUE(any.appliesTo("RamDrive0"));
    EXPECT_TRUE(any.acceptsName("whoever"));
    ChapEntry one("RamDrive0", "tgt", "peersecret1234", "iqn.init", "localsecret12");
    EXPECT_TRUE(one.appliesTo("ramdrive0"));
    EXPECT_FALSE(one.appliesTo(""));
    EXPECT_FALSE(one.appliesTo("RamDrive1"));
    EXPECT_TRUE(one.acceptsName("IQN.INIT"));
    EXPECT_FALSE(one.acceptsName("iqn.other"));
    EXPECT_NE(any.id(), one.id());

    List result;
    String message;
    one.describe(result, message);
    std::string all = message.text();
    size_t pairs = 0;
    // The list is a ring that ends at its own head, so reaching result again means the end.
    for (ListItem* item = result.m_next; item != &result; item = item->m_next, ++pairs) {
        auto* pair = static_cast<NameValue*>(item);
        all += std::string(" ") + pair->m_name.text() + "=" + pair->m_value.text();
    }
    EXPECT_EQ(pairs, 4u);
    EXPECT_NE(all.find("-chapLocalName \"iqn.init\""), std::string::npos) << all;
    // Message and pairs are searched together, so a secret in either would be found.
    EXPECT_EQ(all.find("localsecret12"), std::string::npos) << all;
    EXPECT_EQ(all.find("peersecret1234"), std::string::npos) << all;
}

} // namespace
