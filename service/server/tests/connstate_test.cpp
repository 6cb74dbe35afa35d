#include "connstate.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The table as the state diagram gives it, one row per event, one cell per state (FREE, XPT_WAIT, XPT_UP,
// IN_LOGIN, LOGGED_IN, IN_LOGOUT, LOGOUT_REQUESTED, CLEANUP_WAIT); "-" is a forbidden pair.
const char* const kExpected[CONN_EVENT_COUNT][CONN_STATE_COUNT] = {
    {"T3", "-", "-", "-", "-", "-", "-", "-"},                  // CONNECTED
    {"-", "-", "T6", "-", "T15T16", "-", "T15T16", "-"},        // DISCONNECTED
    {"-", "-", "T4", "-", "-", "-", "-", "-"},                  // LOGIN
    {"-", "-", "-", "T5", "-", "-", "-", "-"},                  // LOGIN_ACCEPT
    {"-", "-", "-", "T7", "-", "-", "-", "-"},                  // LOGIN_REJECT
    {"-", "-", "-", "-", "T9T10", "-", "T9T10", "-"},           // LOGOUT
    {"T6", "-", "T6", "T6", "T11", "-", "T12", "T6"},           // SHUTDOWN
    {"-", "-", "-", "-", "-", "T13", "-", "-"},                 // LOGOUT_ACCEPT
    {"-", "-", "-", "-", "-", "T17", "-", "-"},                 // LOGOUT_REJECT
};

std::string transitionName(iScsiTransition t)
{
    switch (t) {
    case TR_NONE: return "-";
    case TR_T3: return "T3";
    case TR_T4: return "T4";
    case TR_T5: return "T5";
    case TR_T6: return "T6";
    case TR_T7: return "T7";
    case TR_T9T10: return "T9T10";
    case TR_T11: return "T11";
    case TR_T12: return "T12";
    case TR_T13: return "T13";
    case TR_T15T16: return "T15T16";
    case TR_T17: return "T17";
    }
    return "?";
}

TEST(ConnectionTransitionTable, EveryPairMatchesTheStateDiagram)
{
    for (uint32_t e = 0; e < CONN_EVENT_COUNT; ++e) {
        for (uint32_t s = 0; s < CONN_STATE_COUNT; ++s) {
            EXPECT_EQ(transitionName(ConnectionTransitionTable[e][s]), kExpected[e][s])
                << connEventName(e) << " in " << connStateName(s);
        }
    }
}

TEST(ConnectionTransitionTable, NoTransitionEntersXptWait)
{
    for (uint32_t s = 0; s < CONN_STATE_COUNT; ++s)
        EXPECT_EQ(ConnectionTransitionTable[CONN_EV_CONNECTED][s] != TR_NONE, s == CONN_FREE);
    for (uint32_t e = 0; e < CONN_EVENT_COUNT; ++e)
        EXPECT_EQ(ConnectionTransitionTable[e][CONN_XPT_WAIT], TR_NONE) << connEventName(e);
}

// The pairs that timing from outside can produce are tolerated; every other forbidden pair stays a
// programming error, and no allowed pair is marked racy.
TEST(ConnectionTransitionTable, RacyPairsAreExactlyTheTimingOnes)
{
    struct Case {
        iScsiConnEvent event;
        iScsiConnState state;
    };
    const Case racy[] = {
        {CONN_EV_SHUTDOWN, CONN_IN_LOGOUT},      {CONN_EV_LOGIN, CONN_FREE},
        {CONN_EV_LOGIN_ACCEPT, CONN_FREE},       {CONN_EV_LOGIN_REJECT, CONN_FREE},
        {CONN_EV_LOGOUT, CONN_FREE},             {CONN_EV_LOGOUT_ACCEPT, CONN_FREE},
        {CONN_EV_LOGOUT_REJECT, CONN_FREE},
    };
    int racyCount = 0;
    for (uint32_t e = 0; e < CONN_EVENT_COUNT; ++e) {
        for (uint32_t s = 0; s < CONN_STATE_COUNT; ++s) {
            bool expected = false;
            for (const Case& c : racy)
                expected = expected || (c.event == e && c.state == s);
            EXPECT_EQ(isRacyTransition(e, s), expected) << connEventName(e) << " in " << connStateName(s);
            if (isRacyTransition(e, s)) {
                ++racyCount;
                EXPECT_EQ(ConnectionTransitionTable[e][s], TR_NONE);
            }
        }
    }
    EXPECT_EQ(racyCount, int(std::size(racy)));
    // A CONNECTED or LOGIN out of place is never tolerated (other than LOGIN racing a stop).
    EXPECT_FALSE(isRacyTransition(CONN_EV_CONNECTED, CONN_LOGGED_IN));
    EXPECT_FALSE(isRacyTransition(CONN_EV_LOGIN, CONN_LOGGED_IN));
}

TEST(ConnectionTransitionTable, NamesAreTheSystemsWords)
{
    EXPECT_STREQ(connStateName(CONN_FREE), "FREE");
    EXPECT_STREQ(connStateName(CONN_LOGOUT_REQUESTED), "LOGOUT_REQUESTED");
    EXPECT_STREQ(connStateName(CONN_CLEANUP_WAIT), "CLEANUP_WAIT");
    EXPECT_STREQ(connEventName(CONN_EV_CONNECTED), "CONNECTED");
    EXPECT_STREQ(connEventName(CONN_EV_LOGOUT_REJECT), "LOGOUT_REJECT");
    EXPECT_STREQ(connStateName(8), "?");
    EXPECT_STREQ(connEventName(9), "?");
}

} // namespace
