#include "console/client/tests/fakeservice.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace console_test {

const char* const FakeService::kBanner =
    "\x1b[2JVantrell iSCSI target\r\n\r\nType a command or 'help' for more info.\r\n\r\n";

const char* const FakeService::kCloseReply = "<close>";

namespace {

int Listen(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

FakeService::FakeService() {
    // A port P+1 whose P is a valid setting (1..65534): ask the kernel, bounded retries.
    for (int attempt = 0; attempt < 50 && m_listener < 0; ++attempt) {
        int fd = Listen(0);
        if (fd < 0) continue;
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        int port = ntohs(address.sin_port);
        if (port >= 2) {
            m_listener = fd;
            m_controlPort = port;
        } else {
            ::close(fd);
        }
    }
}

FakeService::~FakeService() {
    CloseClient();
    CloseListener();
}

bool FakeService::Accept(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        pollfd p{m_listener, POLLIN, 0};
        if (::poll(&p, 1, 5) == 1) break;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (m_step) m_step();
    }
    m_client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    return m_client >= 0;
}

void FakeService::Send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(m_client, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

std::string FakeService::ReadUntil(const std::string& text, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (m_received.find(text) == std::string::npos && m_client >= 0) {
        if (std::chrono::steady_clock::now() >= deadline) break;
        if (m_step) m_step();
        pollfd p{m_client, POLLIN, 0};
        if (::poll(&p, 1, 5) != 1) continue;
        char buffer[4096];
        ssize_t n = ::recv(m_client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        m_received.append(buffer, static_cast<std::size_t>(n));
    }
    return m_received;
}

void FakeService::Serve() {
    if (m_client < 0 && m_listener >= 0) {
        pollfd p{m_listener, POLLIN, 0};
        if (::poll(&p, 1, 0) != 1) return;
        m_client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (m_client < 0) return;
        if (m_autoBanner) Send(kBanner);
    }
    if (m_client < 0) return;
    char buffer[4096];
    for (int reads = 0; reads < 64; ++reads) {
        ssize_t n = ::recv(m_client, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) break;
        m_received.append(buffer, static_cast<std::size_t>(n));
    }
    for (;;) {
        std::size_t end = m_received.find('\n', m_served);
        if (end == std::string::npos) return;
        std::string line = m_received.substr(m_served, end - m_served);
        m_served = end + 1;
        m_lines.push_back(line);
        auto it = m_script.find(line);
        const std::string& reply = it != m_script.end() ? it->second : m_defaultReply;
        if (reply == kCloseReply) {
            CloseClient();
            return;
        }
        if (!reply.empty()) Send(reply);
        // The service ends the connection after a log-off.
        if (line == "logoff") {
            ::shutdown(m_client, SHUT_WR);
            CloseClient();
            return;
        }
    }
}

void FakeService::CloseClient() {
    if (m_client >= 0) ::close(m_client);
    m_client = -1;
}

void FakeService::CloseListener() {
    if (m_listener >= 0) ::close(m_listener);
    m_listener = -1;
}

}  // namespace console_test
