/*
 * Checks how a reservation moves between free and held as sessions reserve, release and end, and
 * what default product name a disk size gives. Each reservation test starts with its own fresh
 * object and runs its steps in sequence, so a step depends on the state left by those before it.
 */
#include "inquiry_id.h"
#include "reservation.h"

#include <gtest/gtest.h>

using namespace pellmar;

namespace {
const SessionKey kA{{0x80, 1, 2, 3, 4, 5}, 0x0101};
const SessionKey kB{{0x80, 1, 2, 3, 4, 5}, 0x0202};  // same ISID, another TSIH: another session
const SessionKey kC{{0x80, 9, 2, 3, 4, 5}, 0x0101};  // same TSIH, another ISID
}  // namespace

TEST(PellmarReservation, StatesOfTwoSessions)
{
    Reservation r;
    EXPECT_EQ(r.stateFor(nullptr), ReservationState::None);
    EXPECT_EQ(r.stateFor(&kA), ReservationState::Free);
    EXPECT_EQ(r.reserve(kA), ReservationState::Free);
    EXPECT_EQ(r.reserve(kA), ReservationState::Own);  // twice by the holder
    EXPECT_EQ(r.stateFor(&kA), ReservationState::Own);
    EXPECT_EQ(r.stateFor(&kB), ReservationState::Other);
    EXPECT_EQ(r.stateFor(&kC), ReservationState::Other);
    // A null session gets None even while kA holds the reservation, so the answer does not depend
    // on the holder.
    EXPECT_EQ(r.stateFor(nullptr), ReservationState::None);
    EXPECT_EQ(r.reserve(kB), ReservationState::Other);
    EXPECT_EQ(r.release(kB), ReservationState::Other);  // the holder keeps it
    SessionKey holder;
    ASSERT_TRUE(r.holder(holder));
    EXPECT_EQ(holder, kA);
    EXPECT_EQ(r.release(kA), ReservationState::Own);
    EXPECT_EQ(r.stateFor(&kB), ReservationState::Free);
    // Releasing what nobody holds reports Free and not an error.
    EXPECT_EQ(r.release(kA), ReservationState::Free);
}

TEST(PellmarReservation, EndOfTheHoldingSessionClearsIt)
{
    Reservation r;
    r.reserve(kA);
    EXPECT_FALSE(r.sessionEnded(kB));
    EXPECT_EQ(r.stateFor(&kB), ReservationState::Other);
    EXPECT_TRUE(r.sessionEnded(kA));
    EXPECT_EQ(r.stateFor(&kB), ReservationState::Free);
    // A second end of the same session finds nothing to clear, hence false.
    EXPECT_FALSE(r.sessionEnded(kA));
}

TEST(PellmarInquiry, DefaultProductIdFromTheSize)
{
    // 204800 / 2048 gives 100 MB. One sector past 9999 MB the unit changes to GB, rounded down:
    // 20477953 / 2097152 gives 9. Each id is 16 characters, padded with spaces.
    struct Case {
        uint32_t sectors;
        const char* id;
    } cases[] = {
        {204800, "IMG DISK 100 MB "},
        {512, "IMG DISK 0 MB   "},
        {20477952, "IMG DISK 9999 MB"},
        {20477953, "IMG DISK 9 GB   "},
        {0x7FFFFE00, "IMG DISK 1023 GB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(defaultProductId(c.sectors), c.id) << c.sectors;
}
