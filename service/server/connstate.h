// The target side of the iSCSI connection state diagram (RFC 3720, section 7.1.3): states, events and the
// fixed transition table that iScsiConnection::doTransition walks.
#pragma once

#include <cstdint>

enum iScsiConnState : uint32_t {
    CONN_FREE = 0,
    CONN_XPT_WAIT = 1,          // never entered; kept for the name table
    CONN_XPT_UP = 2,
    CONN_IN_LOGIN = 3,
    CONN_LOGGED_IN = 4,
    CONN_IN_LOGOUT = 5,
    CONN_LOGOUT_REQUESTED = 6,
    CONN_CLEANUP_WAIT = 7,
};
constexpr unsigned CONN_STATE_COUNT = 8;

enum iScsiConnEvent : uint32_t {
    CONN_EV_CONNECTED = 0,
    CONN_EV_DISCONNECTED = 1,   // no operation raises it
    CONN_EV_LOGIN = 2,
    CONN_EV_LOGIN_ACCEPT = 3,
    CONN_EV_LOGIN_REJECT = 4,
    CONN_EV_LOGOUT = 5,
    CONN_EV_SHUTDOWN = 6,
    CONN_EV_LOGOUT_ACCEPT = 7,
    CONN_EV_LOGOUT_REJECT = 8,
};
constexpr unsigned CONN_EVENT_COUNT = 9;

// The transition actions, by the numbers of the RFC 3720 diagram.
enum iScsiTransition : uint8_t {
    TR_NONE = 0,    // forbidden pair
    TR_T3,
    TR_T4,
    TR_T5,
    TR_T6,
    TR_T7,
    TR_T9T10,
    TR_T11,
    TR_T12,
    TR_T13,
    TR_T15T16,
    TR_T17,
};

// [event][state]; filled at compile time, never changed.
extern const iScsiTransition ConnectionTransitionTable[CONN_EVENT_COUNT][CONN_STATE_COUNT];

// Forbidden pairs that a stop of the service or the logout timer can produce from outside while a login or
// logout is in flight (for instance SHUTDOWN on IN_LOGOUT, LOGIN_ACCEPT after T6 set FREE). They are
// logged and ignored; every other forbidden pair is a programming error and ends the process.
bool isRacyTransition(uint32_t event, uint32_t state);

// Names for log lines ("FREE", "CONNECTED", ...); "?" for a number out of range.
const char* connStateName(uint32_t state);
const char* connEventName(uint32_t event);
