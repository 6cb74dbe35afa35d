// A libiscsi session of the end-to-end tests (with the service and with the engine in the test process):
// one context connected and logged in to the target and LUN of an iscsi:// URL, logged out and freed when
// the session goes.
#pragma once

#include <string>

struct iscsi_context;

namespace vantrell::test {

class IscsiSession {
public:
    enum class Login {
        // libiscsi's full connect: after the login it sends TEST UNIT READY until the LUN is ready.
        Full,
        // Connect and log in only; for a LUN that answers TEST UNIT READY with a check condition (a drive
        // with no medium, or one reporting its medium change), which the full connect takes as a failure.
        Plain,
    };

    IscsiSession() = default;
    IscsiSession(const IscsiSession&) = delete;
    IscsiSession& operator=(const IscsiSession&) = delete;
    ~IscsiSession() { close(); }

    // A new context named initiatorName, with no header digest, to the URL's portal and target; false
    // when any step fails (error() tells why while the context exists).
    bool connect(const std::string& url, const char* initiatorName, Login login = Login::Full);
    // Logs out and frees the context (nothing without one).
    void close();
    std::string error() const;

    iscsi_context* iscsi = nullptr;
};

}  // namespace vantrell::test
