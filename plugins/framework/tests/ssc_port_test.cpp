// The interface records: sizes that callers fill in, and the context walk.
#include "ssc_port.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <vector>

namespace {

// The walk steps by the Size fields and picks records by Type, so SscContext_Init must set both in
// each sub-record.
TEST(SscPortLayout, SizeFieldsMatchRecords)
{
    SSC_REQUEST_CONTEXT context;
    SscContext_Init(&context);
    EXPECT_EQ(context.TotalSize, sizeof(SSC_REQUEST_CONTEXT));
    EXPECT_EQ(context.SessionId.Size, sizeof(SSC_SESSION_ID));
    EXPECT_EQ(context.SessionId.Type, SSC_CONTEXT_SESSION_ID);
    EXPECT_EQ(context.InitiatorAddress.Size, sizeof(SSC_INITIATOR_ADDRESS));
    EXPECT_EQ(context.InitiatorAddress.Type, SSC_CONTEXT_INITIATOR_ADDRESS);
    EXPECT_TRUE(NT_SUCCESS(STATUS_SUCCESS));
    EXPECT_FALSE(NT_SUCCESS(STATUS_DEVICE_BUSY));
    EXPECT_FALSE(NT_SUCCESS(STATUS_NOT_FOUND));
}

TEST(SscPortContext, FindsSubRecordsInUsualOrder)
{
    SSC_REQUEST_CONTEXT context;
    SscContext_Init(&context);
    const uint8_t isid[6] = {0x80, 1, 2, 3, 4, 5};
    std::memcpy(context.SessionId.Isid, isid, 6);
    context.SessionId.Tsih = 7;
    context.SessionId.InitiatorName = "iqn.x";
    context.InitiatorAddress.Address.sin_family = AF_INET;
    context.InitiatorAddress.Address.sin_port = htons(4000);

    // The getters fill a caller's record and report success as bool, so the test reads the copy
    // and compares it with the values stored in the context.
    SSC_SESSION_ID session{};
    ASSERT_TRUE(SscContext_GetSessionId(&context, &session));
    EXPECT_EQ(session.Tsih, 7);
    EXPECT_EQ(std::memcmp(session.Isid, isid, 6), 0);
    EXPECT_STREQ(session.InitiatorName, "iqn.x");
    EXPECT_TRUE(SscSession_Equal(session, context.SessionId));

    SSC_INITIATOR_ADDRESS address{};
    ASSERT_TRUE(SscContext_GetInitiatorAddress(&context, &address));
    EXPECT_EQ(ntohs(address.Address.sin_port), 4000);
}

// A context built by hand: address first, an unknown sub-record, then the session, unaligned.
TEST(SscPortContext, ReadsOtherOrderAndSkipsUnknownTypes)
{
    // Starts with only the zeroed space before the first sub-record; the total size is written
    // over its front once all records are appended and the length is known.
    std::vector<unsigned char> raw(SSC_CONTEXT_FIRST_OFFSET);
    auto append = [&raw](const void* p, size_t n) {
        const auto* b = static_cast<const unsigned char*>(p);
        raw.insert(raw.end(), b, b + n);
    };
    SSC_INITIATOR_ADDRESS address{};
    address.Size = sizeof(address);
    address.Type = SSC_CONTEXT_INITIATOR_ADDRESS;
    address.Address.sin_port = htons(1234);
    append(&address, sizeof(address));
    // An unknown record can be skipped only by its own size, here 6, which leads the walk to the
    // session record behind it.
    const unsigned char unknown[6] = {6, 0, 9, 0, 0xAA, 0xBB};
    append(unknown, sizeof(unknown));
    SSC_SESSION_ID session{};
    session.Size = sizeof(session);
    session.Type = SSC_CONTEXT_SESSION_ID;
    session.Tsih = 0x1234;
    append(&session, sizeof(session));
    uint32_t total = static_cast<uint32_t>(raw.size());
    std::memcpy(raw.data(), &total, sizeof(total));
    // Copy into storage aligned for the record type; the sub-records inside stay unaligned.
    std::vector<SSC_REQUEST_CONTEXT> storage(raw.size() / sizeof(SSC_REQUEST_CONTEXT) + 1);
    // The element count is the quotient plus one because the division rounds down, so the storage
    // holds at least raw.size() bytes.
    std::memcpy(storage.data(), raw.data(), raw.size());

    SSC_SESSION_ID found{};
    ASSERT_TRUE(SscContext_GetSessionId(storage.data(), &found));
    EXPECT_EQ(found.Tsih, 0x1234);
    SSC_INITIATOR_ADDRESS foundAddress{};
    ASSERT_TRUE(SscContext_GetInitiatorAddress(storage.data(), &foundAddress));
    EXPECT_EQ(ntohs(foundAddress.Address.sin_port), 1234);
}

// Each case starts from a fresh SscContext_Init, breaks one size and checks which records can
// still be reached. A getter must return false rather than read beyond the stated total.
TEST(SscPortContext, StopsAtTotalSizeAndAtBrokenSizes)
{
    SSC_REQUEST_CONTEXT context;
    SscContext_Init(&context);
    SSC_SESSION_ID session{};
    SSC_INITIATOR_ADDRESS address{};

    // The total ends exactly behind the session record, which must still be found: the limit is
    // inclusive of a record that just fits.
    context.TotalSize = SSC_CONTEXT_FIRST_OFFSET + sizeof(SSC_SESSION_ID);   // address left out
    EXPECT_TRUE(SscContext_GetSessionId(&context, &session));
    EXPECT_FALSE(SscContext_GetInitiatorAddress(&context, &address));

    SscContext_Init(&context);
    // Such a size gives no valid step to the next record, so the intact address behind it is out
    // of reach as well.
    context.SessionId.Size = 2;                                              // shorter than a header
    EXPECT_FALSE(SscContext_GetSessionId(&context, &session));
    EXPECT_FALSE(SscContext_GetInitiatorAddress(&context, &address));

    SscContext_Init(&context);
    // The record's start lies within the total but its claimed end does not, so it must not be
    // returned even though its type matches.
    context.SessionId.Size = 0xFFFF;                                         // runs past the end
    EXPECT_FALSE(SscContext_GetSessionId(&context, &session));

    SscContext_Init(&context);
    // The total is smaller than the offset of the first sub-record, so the walk must end before
    // reading one. A null context gives the same answer.
    context.TotalSize = 2;                                                   // no room for any
    EXPECT_FALSE(SscContext_GetSessionId(&context, &session));
    EXPECT_FALSE(SscContext_GetSessionId(nullptr, &session));
}

}  // namespace
