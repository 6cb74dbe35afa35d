// A named mutex shared by all processes of the machine (one service per port): an abstract AF_UNIX
// socket bound to "\0" + name. Taking it is atomic, and the kernel releases it when the process dies.
#pragma once

#include <string>

namespace platform {

constexpr int kErrorAlreadyExists = 183;  // another owner holds the name

class NamedMutex {
public:
    NamedMutex() = default;
    ~NamedMutex() { release(); }
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // 0 when this object now holds the name; kErrorAlreadyExists when another object or process holds
    // it; otherwise a Windows error number (a name longer than 107 bytes: 206, the file name is too long).
    int create(const std::string& name);
    bool held() const { return m_fd >= 0; }
    void release();

private:
    int m_fd = -1;
};

}  // namespace platform
