#include "console/client/hostresolver.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>

CHostResolver::~CHostResolver() {
    if (m_found != nullptr) ::freeaddrinfo(m_found);
    if (m_eventFd >= 0) ::close(m_eventFd);
}

std::shared_ptr<CHostResolver> CHostResolver::Start(const std::string& host, const std::string& service) {
    std::shared_ptr<CHostResolver> job(new CHostResolver);
    job->m_eventFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (job->m_eventFd < 0) return nullptr;
    try {
        std::thread([job, host, service] {
            addrinfo hints{};
            hints.ai_family = AF_INET;  // the service listens on IPv4
            hints.ai_socktype = SOCK_STREAM;
            hints.ai_flags = AI_NUMERICSERV;
            addrinfo* found = nullptr;
            int result = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
            {
                std::lock_guard<std::mutex> guard(job->m_lock);
                job->m_result = result;
                job->m_found = found;
            }
            const std::uint64_t one = 1;
            // The counter cannot overflow with one write; a failure leaves the requester to time out.
            (void)!::write(job->m_eventFd, &one, sizeof one);
        }).detach();
    } catch (const std::system_error& e) {
        errno = e.code().value();
        return nullptr;
    }
    return job;
}

int CHostResolver::Result(const addrinfo** found) const {
    std::lock_guard<std::mutex> guard(m_lock);
    *found = m_found;
    return m_result;
}
