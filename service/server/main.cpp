// The program's entry: the fault handlers first, the control signals blocked before any other thread
// exists, then the shell's command line.
#include "application.h"
#include "crashdump.h"
#include "platform/signals.h"
#include "platform/stdfds.h"

namespace {
// Never destroyed: the watchdog and signal threads may still wait on its objects while the process
// exits, so static destruction must not take them away.
ServiceApplication& g_application = *new ServiceApplication;
}

int serviceMain(int argc, char** argv)
{
    installCrashHandlers();
    platform::keepStandardDescriptorsOpen();
    platform::blockControlSignals();
    return g_application.main(argc, argv);
}

int main(int argc, char** argv)
{
    return serviceMain(argc, argv);
}
