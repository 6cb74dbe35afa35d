/*
 * Compares MD5 digests with published vectors, then checks that the same bytes fed in pieces
 * through update() and final() give what the one-shot digest() gives. Digests are compared as
 * lower-case hex text, so a failure prints readably.
 */
#include "platform/md5.h"

#include <gtest/gtest.h>
#include <cstdio>
#include <string>

namespace {

std::string hex(const uint8_t* d, size_t n)
{
    std::string s;
    // Two hex digits and the terminating NUL.
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", d[i]);
        s += b;
    }
    return s;
}

std::string md5Of(const std::string& text)
{
    uint8_t d[Md5::DIGEST_SIZE];
    Md5::digest(text.data(), text.size(), d);
    return hex(d, sizeof d);
}

// The test suite of RFC 1321, appendix A.5.
TEST(Md5, Rfc1321Vectors)
{
    const struct { const char* in; const char* out; } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(md5Of(c.in), c.out) << "input '" << c.in << "'";
}

// Padding crosses into a second block at 56..63 bytes; pieces of any size give the one-shot digest.
TEST(Md5, BlockBoundariesAndIncrementalUpdates)
{
    // Padding needs one marker byte and eight length bytes: 55 + 1 + 8 fills a block of 64
    // exactly, while 56 spills over.
    for (size_t len : {55u, 56u, 57u, 63u, 64u, 65u, 127u, 128u, 129u}) {
        std::string text(len, 'x');
        for (size_t i = 0; i < len; ++i)
            text[i] = char('a' + i % 26);
        uint8_t whole[16], pieces[16];
        Md5::digest(text.data(), text.size(), whole);
        Md5 md5;
        // 7 does not divide 64, so pieces straddle block edges. For 55 bytes the loop sends seven
        // pieces of 7 and a last one of 6.
        for (size_t i = 0; i < len; i += 7)
            md5.update(text.data() + i, std::min<size_t>(7, len - i));
        md5.final(pieces);
        EXPECT_EQ(hex(whole, 16), hex(pieces, 16)) << "length " << len;
    }
    // A finished object starts over.
    Md5 md5;
    uint8_t d[16];
    md5.update("junk", 4);
    md5.final(d);
    md5.update("abc", 3);
    md5.final(d);
    // The plain digest of "abc"; anything left over from "junk" would change it.
    EXPECT_EQ(hex(d, 16), "900150983cd24fb0d6963f7d28e17f72");
}

// RFC 1994 CHAP response shape: MD5(identifier || secret || challenge).
TEST(Md5, ChapStyleInputWithZeroBytes)
{
    // Zero bytes at the front and in the middle show that the length counts, not a terminator.
    const uint8_t input[] = {0x00, 's', 'e', 'c', 'r', 'e', 't', 0x00, 0x01, 0x02};
    uint8_t a[16], b[16];
    Md5::digest(input, sizeof input, a);
    Md5 md5;
    md5.update(input, 1);
    md5.update(input + 1, 6);
    md5.update(input + 7, 3);
    md5.final(b);
    EXPECT_EQ(hex(a, 16), hex(b, 16));
    EXPECT_NE(hex(a, 16), md5Of("secret"));
}

} // namespace
