// A client of the service's text control protocol for tests: sends lines, reads framed replies.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace vantrell::test {

struct ControlReply {
    int status = 0;                                           // 200, 100 ... 105; 0 when none arrived
    std::string statusLine;                                   // "200 Completed."
    std::vector<std::pair<std::string, std::string>> pairs;   // Name="Value" lines
    std::vector<std::string> message;                         // message lines
    std::string raw;                                          // the bytes as received
    std::string value(const std::string& name) const;         // first pair of that name, or ""
};

class ControlClient {
public:
    ControlClient() = default;
    ~ControlClient();
    ControlClient(const ControlClient&) = delete;
    ControlClient& operator=(const ControlClient&) = delete;

    // Connects to the port of 127.0.0.1; from the loopback address `source` (e.g. "127.0.0.2") when given.
    bool connect(int port, std::chrono::milliseconds limit = std::chrono::seconds(10), const char* source = nullptr);
    // Reads the banner (through its last empty line); returns the raw bytes.
    std::string readBanner();
    void sendRaw(const std::string& bytes);
    // Sends the line with LF and reads one reply.
    ControlReply command(const std::string& line);
    // Reads one reply: status line, pairs, empty line, message lines, empty line.
    ControlReply readReply(std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Reads whatever arrives within the time (for "no reply" checks).
    std::string readFor(std::chrono::milliseconds limit);
    // Reads until the peer closes or the time is up; true when it closed.
    bool waitClosed(std::chrono::milliseconds limit);
    void close();
    int fd() const { return fd_; }

private:
    bool readLine(std::string& line, std::chrono::steady_clock::time_point deadline);
    int fd_ = -1;
    std::string pending_;
    std::string received_;
};

// Waits (bounded) until `statistics <deviceId>` reports exactly `count` sessions (InitiatorName pairs) on
// the device's target; a session ends on the service's side shortly after the initiator's logout.
bool waitForSessions(ControlClient& client, const std::string& deviceId, size_t count,
                     std::chrono::milliseconds limit = std::chrono::seconds(20));

// Parses one framed reply from CR LF text (used by the client and by its own tests).
ControlReply parseControlReply(const std::string& raw);

}  // namespace vantrell::test
