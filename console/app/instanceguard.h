// The per-user marks of a running console. Both are abstract AF_UNIX sockets (released by the kernel
// when the process ends) whose names hold a fixed GUID, the user id and the display, so each user
// session runs one console:
// - the running mark, held from the very start to the end of the program;
// - the single-instance guard, which the first copy also serves: a later copy connects to it, asks the
//   running one to show its main window ("32782\n", the show-main-window command) and ends.
// Requests are taken on the user-interface thread through the toolkit's event loop; a request from
// another user id is dropped.
#pragma once

#include <functional>
#include <string>

class wxEventLoopSource;

std::string RunningMarkName();
std::string InstanceGuardName();

class CInstanceGuard {
public:
    CInstanceGuard() = default;
    ~CInstanceGuard();
    CInstanceGuard(const CInstanceGuard&) = delete;
    CInstanceGuard& operator=(const CInstanceGuard&) = delete;

    // Takes the name: 0 when this object holds it now, platform::kErrorAlreadyExists when another
    // process holds it, else a Windows error number.
    int Create(const std::string& name);
    bool Held() const { return m_fd >= 0; }
    // Starts serving requests (user-interface thread): onShow runs there for each show request.
    // False when the socket cannot be watched.
    bool Serve(std::function<void()> onShow);
    // Stops serving and gives the name up.
    void Release();

    // A later copy: asks the holder of name to show its main window. False when no copy of this user
    // answers (it may be ending).
    static bool AskToShow(const std::string& name);

    // The request text, for tests that speak to the guard.
    static const char kShowRequest[];

    // Takes one waiting connection (called by the event loop when the socket is readable).
    void AcceptOne();

private:
    int m_fd = -1;
    wxEventLoopSource* m_source = nullptr;
    std::function<void()> m_onShow;
};
