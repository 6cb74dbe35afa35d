#include "connstate.h"

namespace {

// Columns: FREE, XPT_WAIT, XPT_UP, IN_LOGIN, LOGGED_IN, IN_LOGOUT, LOGOUT_REQUESTED, CLEANUP_WAIT.
constexpr iScsiTransition N = TR_NONE;

const char* const s_stateNames[CONN_STATE_COUNT] = {
    "FREE", "XPT_WAIT", "XPT_UP", "IN_LOGIN", "LOGGED_IN", "IN_LOGOUT", "LOGOUT_REQUESTED", "CLEANUP_WAIT",
};

const char* const s_eventNames[CONN_EVENT_COUNT] = {
    "CONNECTED", "DISCONNECTED", "LOGIN", "LOGIN_ACCEPT", "LOGIN_REJECT",
    "LOGOUT", "SHUTDOWN", "LOGOUT_ACCEPT", "LOGOUT_REJECT",
};

struct Pair {
    uint32_t event;
    uint32_t state;
};

// Reachable by timing from outside: a stop of the service during a login or logout, the logout-request
// timer setting FREE while a Logout is being executed, a stop racing the first Login request.
const Pair s_racyPairs[] = {
    {CONN_EV_SHUTDOWN, CONN_IN_LOGOUT},
    {CONN_EV_LOGIN, CONN_FREE},
    {CONN_EV_LOGIN_ACCEPT, CONN_FREE},
    {CONN_EV_LOGIN_REJECT, CONN_FREE},
    {CONN_EV_LOGOUT, CONN_FREE},
    {CONN_EV_LOGOUT_ACCEPT, CONN_FREE},
    {CONN_EV_LOGOUT_REJECT, CONN_FREE},
};

} // namespace

const iScsiTransition ConnectionTransitionTable[CONN_EVENT_COUNT][CONN_STATE_COUNT] = {
    /* CONNECTED     */ {TR_T3, N, N, N, N, N, N, N},
    /* DISCONNECTED  */ {N, N, TR_T6, N, TR_T15T16, N, TR_T15T16, N},
    /* LOGIN         */ {N, N, TR_T4, N, N, N, N, N},
    /* LOGIN_ACCEPT  */ {N, N, N, TR_T5, N, N, N, N},
    /* LOGIN_REJECT  */ {N, N, N, TR_T7, N, N, N, N},
    /* LOGOUT        */ {N, N, N, N, TR_T9T10, N, TR_T9T10, N},
    /* SHUTDOWN      */ {TR_T6, N, TR_T6, TR_T6, TR_T11, N, TR_T12, TR_T6},
    /* LOGOUT_ACCEPT */ {N, N, N, N, N, TR_T13, N, N},
    /* LOGOUT_REJECT */ {N, N, N, N, N, TR_T17, N, N},
};

bool isRacyTransition(uint32_t event, uint32_t state)
{
    for (const Pair& p : s_racyPairs) {
        if (p.event == event && p.state == state)
            return true;
    }
    return false;
}

const char* connStateName(uint32_t state)
{
    return state < CONN_STATE_COUNT ? s_stateNames[state] : "?";
}

const char* connEventName(uint32_t event)
{
    return event < CONN_EVENT_COUNT ? s_eventNames[event] : "?";
}
