/*
 * Remembers at most one holder of the disk and judges each session against it. Methods that change
 * the reservation test the state with stateLocked and act on it within one hold of lock_, so two
 * sessions cannot both find the disk free. stateLocked expects the lock to be held already, as the
 * mutex is not recursive. holder_ keeps its old value after a release and counts only while
 * reserved_ is true.
 */
#include "reservation.h"

namespace pellmar {

ReservationState Reservation::stateLocked(const SessionKey& requester) const
{
    if (!reserved_)
        return ReservationState::Free;
    return holder_ == requester ? ReservationState::Own : ReservationState::Other;
}

ReservationState Reservation::stateFor(const SessionKey* requester) const
{
    if (!requester)
        return ReservationState::None;
    std::lock_guard guard(lock_);
    return stateLocked(*requester);
}

ReservationState Reservation::reserve(const SessionKey& requester)
{
    std::lock_guard guard(lock_);
    ReservationState state = stateLocked(requester);
    // A holder that reserves again succeeds and just stores the same key.
    if (state != ReservationState::Other) {
        reserved_ = true;
        holder_ = requester;
    }
    return state;
}

ReservationState Reservation::release(const SessionKey& requester)
{
    std::lock_guard guard(lock_);
    ReservationState state = stateLocked(requester);
    if (state == ReservationState::Own)
        reserved_ = false;
    return state;
}

bool Reservation::sessionEnded(const SessionKey& session)
{
    std::lock_guard guard(lock_);
    if (stateLocked(session) != ReservationState::Own)
        return false;
    reserved_ = false;
    return true;
}

bool Reservation::holder(SessionKey& out) const
{
    std::lock_guard guard(lock_);
    if (reserved_)
        out = holder_;
    return reserved_;
}

}  // namespace pellmar
