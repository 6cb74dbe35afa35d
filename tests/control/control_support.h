// Shared pieces of the control end-to-end tests: a configuration with the RAM disk plug-in on
// 127.0.0.1, service options that keep the host's SCSI devices out, and a logged-on client.
#pragma once

#include <string>

#include "control_client.h"
#include "service_process.h"

namespace vantrell::test {

// "[parameters]" with Interface 127.0.0.1 and `parameters`, "[plugins]" with Sundrel, then `rest`.
std::string controlConfig(const std::string& parameters = "", const std::string& rest = "");
ServiceOptions controlOptions(const std::string& config);

// Connects to the service's control port and reads the banner; logs on with the given words.
bool openControl(ControlClient& client, const ServiceProcess& service);
bool logOn(ControlClient& client, const ServiceProcess& service, const std::string& logon = "logon");

// The lines of the file that begin with the text.
int countLines(const std::string& text, const std::string& start);

}  // namespace vantrell::test
