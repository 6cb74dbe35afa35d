/*
 * Converts the platform's system error text into the service's String type.
 */
#include "syserror.h"

String formatSystemError(int code)
{
    return String(platform::formatSystemError(code).c_str());
}
