// Keeps descriptors 0, 1 and 2 open (on /dev/null when closed), so that no kernel object of the process
// ever gets descriptor 0, which the service treats as "no handle".
#pragma once

namespace platform {
void keepStandardDescriptorsOpen();
}
