/*
 * Translates errno values into Windows error numbers and turns either kind of number into a
 * message. windowsError and socketError scan constant tables, and a value that no table holds
 * comes back marked with kErrnoBase. formatSystemError uses that mark to choose between strerror_r
 * and the fixed texts. The functions share no mutable state.
 */
#include "platform/syserror.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform {

namespace {

// One message of kTexts. The search does not depend on the order of entries, but it runs to the
// end of the table, so a repeated code would take the last text.
struct Text {
    int code;
    const char* text;
};

// The texts of the Windows numbers the service reports.
const Text kTexts[] = {
    {0, "The operation completed successfully."},
    {1, "Incorrect function."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {4, "The system cannot open the file."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough memory resources are available to process this command."},
    {14, "Not enough memory resources are available to complete this operation."},
    {19, "The media is write protected."},
    {21, "The device is not ready."},
    {23, "Data error (cyclic redundancy check)."},
    {31, "A device attached to the system is not functioning."},
    {32, "The process cannot access the file because it is being used by another process."},
    {33, "The process cannot access the file because another process has locked a portion of the file."},
    {38, "Reached the end of the file."},
    {50, "The request is not supported."},
    {80, "The file exists."},
    {87, "The parameter is incorrect."},
    {109, "The pipe has been ended."},
    {112, "There is not enough space on the disk."},
    {122, "The data area passed to a system call is too small."},
    {123, "The filename, directory name, or volume label syntax is incorrect."},
    {126, "The specified module could not be found."},
    {127, "The specified procedure could not be found."},
    {145, "The directory is not empty."},
    {161, "The specified path is invalid."},
    {170, "The requested resource is in use."},
    {183, "Cannot create a file when that file already exists."},
    {206, "The filename or extension is too long."},
    {267, "The directory name is invalid."},
    {995, "The I/O operation has been aborted because of either a thread exit or an application request."},
    {1060, "The specified service does not exist as an installed service."},
    {1062, "The service has not been started."},
    {1063, "The service process could not connect to the service controller."},
    {1066, "The service has returned a service-specific error code."},
    {1073, "The specified service already exists."},
    {1117, "The request could not be performed because of an I/O device error."},
    {1167, "The device is not connected."},
    {1450, "Insufficient system resources exist to complete the requested service."},
    {1460, "This operation returned because the timeout period expired."},
    {10004, "A blocking operation was interrupted by a call to WSACancelBlockingCall."},
    {10009, "The file handle supplied is not valid."},
    {10013, "An attempt was made to access a socket in a way forbidden by its access permissions."},
    {10014, "The system detected an invalid pointer address in attempting to use a pointer argument in a call."},
    {10022, "An invalid argument was supplied."},
    {10024, "Too many open sockets."},
    {10035, "A non-blocking socket operation could not be completed immediately."},
    {10038, "An operation was attempted on something that is not a socket."},
    {10040, "A message sent on a datagram socket was larger than the internal message buffer or some other network limit, or the buffer used to receive a datagram into was smaller than the datagram itself."},
    {10047, "An address incompatible with the requested protocol was used."},
    {10048, "Only one usage of each socket address (protocol/network address/port) is normally permitted."},
    {10049, "The requested address is not valid in its context."},
    {10050, "A socket operation encountered a dead network."},
    {10051, "A socket operation was attempted to an unreachable network."},
    {10053, "An established connection was aborted by the software in your host machine."},
    {10054, "An existing connection was forcibly closed by the remote host."},
    {10055, "An operation on a socket could not be performed because the system lacked sufficient buffer space or because a queue was full."},
    {10057, "A request to send or receive data was disallowed because the socket is not connected and (when sending on a datagram socket using a sendto call) no address was supplied."},
    {10058, "A request to send or receive data was disallowed because the socket had already been shut down in that direction with a previous shutdown call."},
    {10060, "A connection attempt failed because the connected party did not properly respond after a period of time, or established connection failed because connected host has failed to respond."},
    {10061, "No connection could be made because the target machine actively refused it."},
    {10065, "A socket operation was attempted to an unreachable host."},
};

// One errno to Windows pair. lookup stops at the first match, so a repeated errnoValue would take
// the first code.
struct Map {
    int errnoValue;
    int code;
};

// Several errno values share a number (EPERM, EACCES and EISDIR all become 5), so the mapping
// cannot be reversed. The entry for 0 keeps success as 0.
const Map kFileErrors[] = {
    {0, 0},          {EPERM, 5},      {ENOENT, 2},     {EINTR, 995},    {EIO, 1117},     {ENXIO, 1167},
    {E2BIG, 87},     {EBADF, 6},      {EAGAIN, 170},   {ENOMEM, 8},     {EACCES, 5},     {EFAULT, 87},
    {EBUSY, 170},    {EEXIST, 183},   {ENODEV, 1167},  {ENOTDIR, 267},  {EISDIR, 5},     {EINVAL, 87},
    {ENFILE, 4},     {EMFILE, 4},     {ETXTBSY, 32},   {EFBIG, 112},    {ENOSPC, 112},   {ESPIPE, 87},
    {EROFS, 19},     {EPIPE, 109},    {ENAMETOOLONG, 206}, {ENOTEMPTY, 145}, {ENOSYS, 1},  {EOPNOTSUPP, 50},
    {ETIMEDOUT, 1460}, {ENOMEDIUM, 21}, {EDQUOT, 112},  {ELOOP, 161},
};

// The same errno can differ from the file table: EBADF is 10009 here and 6 there. Values without a
// socket meaning, such as 0 and ENOMEM, are left out and reach the file table through socketError.
const Map kSocketErrors[] = {
    {EINTR, 10004},        {EBADF, 10009},        {EACCES, 10013},       {EFAULT, 10014},
    {EINVAL, 10022},       {EMFILE, 10024},       {ENFILE, 10024},       {EAGAIN, 10035},
    {ENOTSOCK, 10038},     {EMSGSIZE, 10040},     {EAFNOSUPPORT, 10047}, {EADDRINUSE, 10048},
    {EADDRNOTAVAIL, 10049}, {ENETDOWN, 10050},    {ENETUNREACH, 10051},  {ECONNABORTED, 10053},
    {ECONNRESET, 10054},   {EPIPE, 10058},        {ENOBUFS, 10055},      {ENOTCONN, 10057},
    {ESHUTDOWN, 10058},    {ETIMEDOUT, 10060},    {ECONNREFUSED, 10061}, {EHOSTUNREACH, 10065},
};

// N is deduced from the array, so a table can grow without a separate count to update. A value not
// found is returned marked: ENOTTY (25) becomes 0x20000019.
template <size_t N>
int lookup(const Map (&table)[N], int errnoValue)
{
    for (const Map& m : table)
        if (m.errnoValue == errnoValue)
            return m.code;
    return errnoCode(errnoValue);
}

}  // namespace

int windowsError(int errnoValue)
{
    return lookup(kFileErrors, errnoValue);
}

int socketError(int errnoValue)
{
    // A marked result means the socket table had no entry, so the file table is tried. ENOMEM
    // comes back marked and then becomes 8; a value in neither table stays marked.
    int code = lookup(kSocketErrors, errnoValue);
    return isErrnoCode(code) ? windowsError(errnoValue) : code;
}

// Looks up the text first and appends the number last: code 2 gives "The system cannot find the
// file specified. (code: 2)".
std::string formatSystemError(int code)
{
    char number[32];
    std::snprintf(number, sizeof number, "%d", code);
    const char* text = nullptr;
    // Holds the strerror text, because text points into it after the inner block has ended.
    std::string own;
    if (isErrnoCode(code)) {
        // Removes the mark, so errnoCode(25) is looked up as 25.
        int e = code & ~kErrnoBase;
        char buffer[256];
        // This is the GNU form of strerror_r, which returns the text and may leave buffer unused,
        // so only the returned pointer is read. For a number it does not know it answers "Unknown
        // error" and the number; the 13 compared characters are that prefix, and text then stays
        // null for the general message.
        const char* s = strerror_r(e, buffer, sizeof buffer);
        if (s && *s && std::strncmp(s, "Unknown error", 13) != 0) {
            own = s;
            // strerror texts have no full stop, while the table texts do.
            own += '.';
            text = own.c_str();
        }
        // Replaces the number printed above, so the message shows 25 and not the marked 536870937.
        std::snprintf(number, sizeof number, "%d", e);
    } else {
        for (const Text& t : kTexts)
            if (t.code == code)
                text = t.text;
    }
    if (!text)
        return std::string("An unknown system error occurred (code: ") + number + ").";
    std::string result;
    // Carriage returns are dropped wherever they stand; the loop after this one cuts blanks, tabs
    // and newlines at the end only.
    for (const char* p = text; *p; ++p)
        if (*p != '\r')
            result += *p;
    // The empty test comes first because back() on an empty string is undefined.
    while (!result.empty() && (result.back() == ' ' || result.back() == '\t' || result.back() == '\n'))
        result.pop_back();
    return result + " (code: " + number + ")";
}

}  // namespace platform
