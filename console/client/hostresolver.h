// Resolves a host name without blocking the user-interface thread: getaddrinfo runs on a thread of
// its own, and the result is announced on an eventfd that the client's event loop watches.
//
// The job is shared by the thread and its requester; dropping the requester's reference abandons it
// (getaddrinfo cannot be interrupted): the thread ends on its own and frees the job.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <netdb.h>

class CHostResolver {
public:
    ~CHostResolver();
    CHostResolver(const CHostResolver&) = delete;
    CHostResolver& operator=(const CHostResolver&) = delete;

    // Starts resolving host and numeric service for a stream socket; null when no thread or eventfd
    // could be had (errno tells why).
    static std::shared_ptr<CHostResolver> Start(const std::string& host, const std::string& service);
    // Readable once the result is there.
    int Fd() const { return m_eventFd; }
    // The result, once Fd() is readable: getaddrinfo's return value and, for 0, the addresses (owned
    // by the resolver).
    int Result(const addrinfo** found) const;

private:
    CHostResolver() = default;

    int m_eventFd = -1;
    mutable std::mutex m_lock;
    int m_result = EAI_AGAIN;  // guarded by m_lock
    addrinfo* m_found = nullptr;  // guarded by m_lock
};
