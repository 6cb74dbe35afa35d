/*
 * Supplies the fixed data of the service program: the settings it is registered with and the help
 * text for its command line. Neither function changes any state; run() prints the help and ends
 * when the options ask for it.
 */
#include <cstdio>

#include "application.h"

// The settings are a local static, built on the first call, so the returned reference stays valid
// until the process ends. The initialisers are matched by position and must keep the order of the
// fields in ServiceConfig.
const ServiceConfig& ServiceApplication::serviceConfig()
{
    static const ServiceConfig config = {
        "VantrellService",
        "Vantrell iSCSI Service",
        "Enables network access to local IDE/SCSI devices via iSCSI protocol.",
        0xF01FF,  // all access to the service
        16,       // a service in its own process
        2,        // automatic start
        1,        // normal error control
        nullptr,
        0,
        nullptr,
    };
    return config;
}

void ServiceApplication::usage()
{
    // One string per output line without its newline; an empty string prints a blank line.
    static const char* const kLines[] = {
        "",
        "Usage: VantrellService.exe [service options] [<Vantrell options> [port]]",
        "",
        "  -?, -h, --help            - display this message.",
        "",
        "Service options:",
        "  --console                 - run as usual concole application.",
        "  --install                 - installs the service as service \"name\".",
        "      --login <name>        - the service account name.",
        "      --password <password> - the service account password.",
        "  --uninstall               - uninstalls the service \"name\".",
        "  --start                   - starts the service \"name\".",
        "  --stop                    - stops the service \"name\".",
        "  --name <name>             - changes service name to \"name\".",
        "  --display <display name>  - changes service display name to \"display name\".",
        "",
        "Vantrell options:",
        "  -d                        - detach console (only if --console also used).",
        "  -c<config>                - select configuration file. Default is 'vantrell.conf'.",
        "  -l<0-3>                   - set level of log messages.",
        "  -lm<mask>                 - set mask of log messages.",
        "  -lp<prefix>               - set prefix for the log files.",
        "  -o                        - redirect logs messages to file.",
        "",
        "Example:",
        "  VantrellService.exe --console -cvantrell.conf 3260",
    };
    // The text goes through %s, so a percent sign in a help line would be printed as it stands.
    for (const char* line : kLines)
        std::printf("%s\n", line);
    // Output to a pipe or file is buffered, so it is pushed out at once.
    std::fflush(stdout);
}
