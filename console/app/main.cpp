// VantrellGUI: the management console.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <wx/app.h>

#include "console/app/displaycheck.h"
#include "console/app/quitsignals.h"
#include "console/app/vantrellapp.h"
#include "platform/stdfds.h"

int main(int argc, char** argv)
{
    if (!HasDisplay()) {
        std::fputs(kNoDisplayMessage, stderr);
        return 1;
    }
    // Descriptors 0 to 2 stay taken; 1 is the log file once it opens and leads nowhere until then.
    platform::keepStandardDescriptorsOpen();
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        if (null != 1)
            dup2(null, 1);
        if (null > 2)
            close(null);
    }
    // Before the toolkit starts a thread: the quit signals are taken by the event loop.
    if (!BlockQuitSignals())
        std::perror("VantrellGUI: can't block the quit signals");
    int result = wxEntry(argc, argv);
    return result < 0 ? g_initExitCode : result;
}
