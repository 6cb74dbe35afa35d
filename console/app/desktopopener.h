// Opens a file with the desktop's handler for its type: "xdg-open <file>" started with an argument
// vector (no shell, so no file name can change what runs), not waited for. A handler that cannot be
// started is reported at once, one that ends with a failure when it ends (through ReportError); the
// user-interface thread never blocks on it.
#pragma once

#include <list>
#include <memory>
#include <string>
#include <sys/types.h>

#include <wx/defs.h>
#include <wx/evtloopsrc.h>

class CDesktopOpener {
public:
    CDesktopOpener() = default;
    // Stops watching handlers still running; they run on.
    ~CDesktopOpener();
    CDesktopOpener(const CDesktopOpener&) = delete;
    CDesktopOpener& operator=(const CDesktopOpener&) = delete;

    // User-interface thread. True when the handler was started.
    bool Open(const std::string& path);
    // Handlers started and not yet ended.
    std::size_t Running() const;

    struct Child {
        pid_t pid = -1;
        int pidfd = -1;
        wxEventLoopSource* source = nullptr;
        std::unique_ptr<wxEventLoopSourceHandler> handler;
        std::string path;
        bool ended = false;
    };
    // Called by the event loop when a handler ended: reports a failure, then forgets the child.
    void OnChildEnded(Child* child);

private:
    static void Release(Child* child);

    std::list<std::unique_ptr<Child>> m_children;
};
