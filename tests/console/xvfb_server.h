// An X server for the console's tests: Xvfb on a display number it picks itself (-displayfd), no TCP
// listener, stopped with the object. Xvfb reports the number only once it accepts clients, so
// nothing waits on a guess. The server dies with the test process, even one that crashes.
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>

namespace vantrell::test {

class XvfbServer {
public:
    XvfbServer() = default;
    ~XvfbServer() { stop(); }
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    // Starts the server and waits (bounded) until it is ready; false with a reason in error().
    bool start(std::chrono::milliseconds limit = std::chrono::seconds(20));
    void stop();
    // ":<number>", empty before start.
    const std::string& display() const { return display_; }
    const std::string& error() const { return error_; }

private:
    pid_t pid_ = -1;
    std::string display_;
    std::string error_;
};

}  // namespace vantrell::test
