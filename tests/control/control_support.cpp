/*
 * Builds the configuration text and start options for a ServiceProcess, then opens a ControlClient
 * on its control port. logOn goes through openControl, so the banner has been read before the
 * first command's reply is awaited.
 */
#include "control_support.h"

#include <sstream>

namespace vantrell::test {

std::string controlConfig(const std::string& parameters, const std::string& rest)
{
    // `parameters` is pasted in as it is, so its last line must end in a newline, or "[plugins]"
    // would be glued to it.
    return "[parameters]\nInterface = 127.0.0.1\n" + parameters +
           "[plugins]\naddplugin -module:\"Sundrel.so\" -symlink:\"RamDrive\" -type:\"RAM disk\"\n" + rest;
}

ServiceOptions controlOptions(const std::string& config)
{
    ServiceOptions options;
    options.config = config;
    // No pass-through device of the host is probed.
    options.environment["VANTRELL_SCSI_DEVICES"] = "";
    return options;
}

bool openControl(ControlClient& client, const ServiceProcess& service)
{
    if (!client.connect(service.controlPort()))
        return false;
    return client.readBanner().find("Type a command or 'help' for more info.") != std::string::npos;
}

bool logOn(ControlClient& client, const ServiceProcess& service, const std::string& logon)
{
    return openControl(client, service) && client.command(logon).status == 200;
}

int countLines(const std::string& text, const std::string& start)
{
    std::istringstream in(text);
    std::string line;
    int count = 0;
    // rfind limited to position 0 matches only at the start of the line.
    while (std::getline(in, line))
        if (line.rfind(start, 0) == 0)
            ++count;
    return count;
}

}  // namespace vantrell::test
