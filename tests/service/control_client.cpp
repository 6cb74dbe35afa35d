#include "control_client.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace vantrell::test {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Gives "" both for a name that is absent and for one whose value is empty; look at pairs to tell
// them apart.
std::string ControlReply::value(const std::string& name) const
{
    for (const auto& [n, v] : pairs)
        if (n == name)
            return v;
    return {};
}

ControlReply parseControlReply(const std::string& raw)
{
    ControlReply reply;
    reply.raw = raw;
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < raw.size()) {
        size_t end = raw.find("\r\n", start);
        if (end == std::string::npos) {
            // Text after the last CR LF still counts as a line, so a reply cut off by a time-out
            // keeps its tail.
            lines.push_back(raw.substr(start));
            break;
        }
        lines.push_back(raw.substr(start, end - start));
        start = end + 2;
    }
    size_t i = 0;
    if (i < lines.size()) {
        reply.statusLine = lines[i++];
        // atoi stops at the first character that is no digit: "200 Completed." gives 200, and a
        // line without a leading number gives 0.
        reply.status = std::atoi(reply.statusLine.c_str());
    }
    for (; i < lines.size() && !lines[i].empty(); ++i) {
        const std::string& line = lines[i];
        size_t eq = line.find('=');
        // The size test comes first so that line[eq + 1] exists. A line that is not of the form
        // Name="Value" is kept whole as a name with an empty value.
        if (eq == std::string::npos || line.size() < eq + 2 || line[eq + 1] != '"' || line.back() != '"') {
            reply.pairs.emplace_back(line, "");
            continue;
        }
        // Cuts at the first equals sign and drops the outer quotes. For Name="a=b" eq is 4 and the
        // size 10, so the value is the 3 characters from index 6: a=b.
        reply.pairs.emplace_back(line.substr(0, eq), line.substr(eq + 2, line.size() - eq - 3));
    }
    if (i < lines.size())
        ++i;  // the empty line after the pairs
    for (; i < lines.size() && !lines[i].empty(); ++i)
        reply.message.push_back(lines[i]);
    return reply;
}

ControlClient::~ControlClient()
{
    close();
}

bool ControlClient::connect(int port, std::chrono::milliseconds limit, const char* source)
{
    auto deadline = Clock::now() + limit;
    do {
        close();
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0)
            return false;
        if (source) {
            sockaddr_in from{};
            from.sin_family = AF_INET;
            if (inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
                bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
                close();
                return false;
            }
        }
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0)
            return true;
        std::this_thread::sleep_for(20ms);
    } while (Clock::now() < deadline);
    close();
    return false;
}

void ControlClient::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    // The -1 makes a second close harmless and ends the loops that test fd_.
    fd_ = -1;
    pending_.clear();
}

void ControlClient::sendRaw(const std::string& bytes)
{
    size_t sent = 0;
    while (fd_ >= 0 && sent < bytes.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error instead of a SIGPIPE that would end the test program. Errors are not
        // reported here; the caller notices them by the missing reply.
        ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            return;
        }
        sent += static_cast<size_t>(n);
    }
}

bool ControlClient::readLine(std::string& line, Clock::time_point deadline)
{
    for (;;) {
        // Buffered lines are served before the deadline is checked, so a line that has already
        // arrived is returned even when the time is up.
        size_t end = pending_.find("\r\n");
        if (end != std::string::npos) {
            line = pending_.substr(0, end);
            pending_.erase(0, end + 2);
            return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (fd_ < 0 || left <= 0)
            return false;
        pollfd p{fd_, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        // A time-out and an interrupted poll both go round again, where the remaining time
        // decides.
        if (r <= 0)
            continue;
        char buffer[4096];
        ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;
        pending_.append(buffer, static_cast<size_t>(n));
    }
}

std::string ControlClient::readBanner()
{
    // Banner: clear-screen line, empty line, "Type a command ..." line, empty line.
    std::string raw, line;
    auto deadline = Clock::now() + 5s;
    int empties = 0;
    // Stops at the second empty line or at the deadline; in the latter case the caller gets the
    // part that came.
    while (empties < 2 && readLine(line, deadline)) {
        raw += line + "\r\n";
        if (line.empty())
            ++empties;
    }
    return raw;
}

ControlReply ControlClient::command(const std::string& line)
{
    sendRaw(line + "\n");
    return readReply();
}

bool waitForSessions(ControlClient& client, const std::string& deviceId, size_t count,
                     std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    for (;;) {
        ControlReply reply = client.command("statistics " + deviceId);
        if (reply.status != 200)
            return false;
        size_t sessions = 0;
        for (const auto& pair : reply.pairs)
            sessions += pair.first == "InitiatorName";
        if (sessions == count)
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

ControlReply ControlClient::readReply(std::chrono::milliseconds limit)
{
    // One deadline covers the whole reply, not each line. If not even the status line arrives, the
    // parsed reply has status 0.
    auto deadline = Clock::now() + limit;
    std::string raw, line;
    // status line, pairs up to an empty line, then message lines up to an empty line
    // (a reply without message has its two empty lines back to back).
    if (!readLine(line, deadline))
        return parseControlReply(raw);
    raw += line + "\r\n";
    while (readLine(line, deadline)) {
        raw += line + "\r\n";
        if (line.empty())
            break;
    }
    while (readLine(line, deadline)) {
        raw += line + "\r\n";
        if (line.empty())
            break;
    }
    return parseControlReply(raw);
}

std::string ControlClient::readFor(std::chrono::milliseconds limit)
{
    // Bytes that readLine received but did not use count as arrived, so they are taken first.
    std::string raw = pending_;
    pending_.clear();
    auto deadline = Clock::now() + limit;
    while (fd_ >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            break;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0)
            continue;
        char buffer[4096];
        ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        raw.append(buffer, static_cast<size_t>(n));
    }
    return raw;
}

bool ControlClient::waitClosed(std::chrono::milliseconds limit)
{
    auto deadline = Clock::now() + limit;
    while (fd_ >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0)
            continue;
        char buffer[4096];
        ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        // An orderly close gives 0; an error such as a reset also counts as closed. Received data
        // is thrown away, and fd_ stays open until close().
        if (n == 0 || (n < 0 && errno != EINTR))
            return true;
    }
    return true;
}

}  // namespace vantrell::test
