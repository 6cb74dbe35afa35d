// A fake service for the client's tests: a listener on 127.0.0.1 whose one accepted connection the test
// drives step by step (what arrived, what to send, closing), every wait bounded.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <vector>
#include <string>

namespace console_test {

class FakeService {
public:
    FakeService();  // listens on a free port P+1 of 127.0.0.1; Port() is P, the connection's setting
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    int Port() const { return m_controlPort - 1; }
    bool Listening() const { return m_listener >= 0; }
    // Accepts the client (bounded); false when none came.
    bool Accept(std::chrono::milliseconds limit = std::chrono::seconds(10));
    void Send(const std::string& bytes);
    // Reads what the client sent until it holds text (or the limit passes); returns everything read so far.
    std::string ReadUntil(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Bytes received so far (after the reads above).
    const std::string& Received() const { return m_received; }
    // Closes the accepted connection (the client sees the service's close).
    void CloseClient();
    // Closes the listener, so a later connect is refused.
    void CloseListener();

    // Runs between the reads of ReadUntil and the waits of Accept (the test's event loop).
    std::function<void()> m_step;

    // Scripted serving, one non-blocking step: accepts the client (and greets it with kBanner when
    // m_autoBanner), reads what it sent and answers each complete line with m_script[line] (the line
    // without its '\n'), else m_defaultReply; an empty answer answers nothing, kCloseReply closes.
    void Serve();
    std::map<std::string, std::string> m_script;
    std::string m_defaultReply = "200 Completed.\r\n\r\n\r\n";
    bool m_autoBanner = true;
    std::vector<std::string> m_lines;  // the complete lines served, in order
    bool Connected() const { return m_client >= 0; }

    static const char* const kBanner;
    static const char* const kCloseReply;  // the service's greeting, CR LF framed

private:
    int m_listener = -1;
    int m_client = -1;
    int m_controlPort = 0;
    std::string m_received;
    std::size_t m_served = 0;
};

}  // namespace console_test
