// The variables of the configuration section "parameters": their current values, defaults, limits and
// the flags of values given on the command line, which the configuration does not override.
//
// The text values are read and changed under the server lock. Echo is read by the control connections
// without a lock; the numbers and flags are atomic for the same reason. LogLevel and LogMask live with
// the logging (log.h); applying a variable sets them there.
#pragma once

#include <atomic>
#include <cstdint>

#include "text.h"

enum ConfVariableKind : int32_t {
    CONF_VAR_TEXT = 0,
    CONF_VAR_YES = 1,       // true exactly for "yes"
    CONF_VAR_NUMBER = 2,    // read with parseNumber
};

struct ConfVariableDef {
    const char* name;
    ConfVariableKind kind;
    const char* defaultValue;
};

// The table of known variables, in the order of their documentation.
const ConfVariableDef* confVariableDefs(size_t& count);
// The definition of the variable with exactly this name, or none.
const ConfVariableDef* confFindVariableDef(const char* name);

constexpr int32_t kMinPendingRequests = 16;
// Port: the iSCSI port; the control port is Port + 1, so it must fit below 65535 as well.
constexpr int32_t kMinPort = 1;
constexpr int32_t kMaxPort = 65534;
constexpr int32_t kMaxPendingRequests = 512;

class ConfVariables {
public:
    // The process-wide values.
    static ConfVariables& instance();

    // Back to the built-in defaults, the command-line flags cleared (start-up and tests).
    void reset();

    String defTargetName;
    String login;
    String password;
    String interfaceAddress;
    std::atomic<bool> echo{false};
    std::atomic<bool> allowOnlyRecordableCd{false};
    std::atomic<int32_t> minBufferSize{65536};
    std::atomic<int32_t> alignmentMask{0xfff};
    std::atomic<int32_t> maxPendingRequests{64};
    std::atomic<int32_t> port{3260};

    // Set by the command line: the variable of the same name in the configuration is not applied.
    std::atomic<bool> logLevelGiven{false};
    std::atomic<bool> logMaskGiven{false};
    std::atomic<bool> portGiven{false};

private:
    ConfVariables();
};

// MaxPendingRequests as it is used: values of 16 and below become 16, of 512 and above 512.
int32_t confClampPendingRequests(int32_t value);
