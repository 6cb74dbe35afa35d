// SCSI-2 reservation of one image-file disk (RESERVE(6) / RELEASE(6)), held by one iSCSI
// session identified by its ISID and TSIH. Every operation takes the disk lock; dispatch
// threads of several sessions call them at once.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

namespace pellmar {

struct SessionKey {
    std::array<uint8_t, 6> isid{};
    uint16_t tsih = 0;
    bool operator==(const SessionKey&) const = default;
};

// How a request relates to the reservation: it carries no session id (None), the disk is not
// reserved (Free), its session holds the reservation (Own), another session does (Other).
enum class ReservationState { None, Free, Own, Other };

class Reservation {
public:
    ReservationState stateFor(const SessionKey* requester) const;
    // RESERVE(6): in state Free or Own the requester becomes the holder; returns the state it
    // found (Other: nothing changed).
    ReservationState reserve(const SessionKey& requester);
    // RELEASE(6): the holder's release clears the reservation; returns the state it found.
    ReservationState release(const SessionKey& requester);
    // The session ended: true when it held the reservation, which is then cleared.
    bool sessionEnded(const SessionKey& session);
    // The holder, when the disk is reserved.
    bool holder(SessionKey& out) const;

private:
    ReservationState stateLocked(const SessionKey& requester) const;

    mutable std::mutex lock_;  // the disk lock
    bool reserved_ = false;    // guarded by lock_
    SessionKey holder_;        // guarded by lock_
};

}  // namespace pellmar
