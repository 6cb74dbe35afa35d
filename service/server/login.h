// Login helpers shared by the login, text and CHAP code. The handlers themselves are members of
// iScsiTask (task.h); iScsiConnection::applyParams (connection.h) is implemented with them.
#pragma once

#include <cstdint>

// Login Response Status-Class and Status-Detail values (RFC 3720 10.13.5).
enum : uint8_t {
    LOGIN_CLASS_SUCCESS = 0,
    LOGIN_CLASS_INITIATOR_ERROR = 2,
    LOGIN_CLASS_TARGET_ERROR = 3,

    LOGIN_DETAIL_INITIATOR_ERROR = 0,
    LOGIN_DETAIL_AUTH_FAILURE = 1,
    LOGIN_DETAIL_AUTHORIZATION_FAILURE = 2,
    LOGIN_DETAIL_NOT_FOUND = 3,
    LOGIN_DETAIL_UNSUPPORTED_VERSION = 5,
    LOGIN_DETAIL_MISSING_PARAMETER = 7,
    LOGIN_DETAIL_SESSION_DOES_NOT_EXIST = 10,
    LOGIN_DETAIL_INVALID_DURING_LOGIN = 11,
    LOGIN_DETAIL_TARGET_ERROR = 0,          // class 3
    LOGIN_DETAIL_OUT_OF_RESOURCES = 2,      // class 3
};

// Most Login requests one login may carry.
constexpr uint32_t LOGIN_MAX_ROUNDS = 100;
// Largest data segment a Login request may carry (a Text request: the target's MaxRecvDataSegmentLength).
constexpr uint32_t LOGIN_MAX_DATA_SEGMENT = 8192;
// The target's declared MaxRecvDataSegmentLength, which bounds Text request data.
constexpr uint32_t TARGET_MAX_RECV_DATA_SEGMENT = 65536;

// The key filter of a request: stage bit of its CSG, LEADING_ONLY for TSIH 0, the target's sender bit.
uint32_t loginKeyFilter(uint32_t csg, bool leader);
