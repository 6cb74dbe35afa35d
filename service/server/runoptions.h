// Process-wide values of the running service that start-up fills: the program folder, the names of the
// configuration and log files, the start time, the server and control listener that stop requests
// reach, and the reading of the run options.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class iScsiServer;
class TelnetListener;
class ConfDocument;

struct ServiceValues {
    std::string programFolder;          // ends with '/'
    std::string confFileName = "vantrell.conf";
    std::string logFolder = "logs/";    // relative to the program folder
    std::string logPrefix = "vantrell";
    std::string logFileName;            // empty until a log file is open (getlog relies on it)
    std::chrono::steady_clock::time_point startTime = std::chrono::steady_clock::now();
    bool logPrefixGiven = false;
    bool logToFile = false;             // -o

    // The server, its configuration document and the control listener. The pointers are set and cleared
    // by the main thread under `lock`; stop requests from other threads read them under it.
    std::recursive_mutex lock;
    iScsiServer* server = nullptr;
    ConfDocument* document = nullptr;
    TelnetListener* listener = nullptr;
    // The stop request of the control command shutdown (the application's stop: watchdog, then server).
    void (*stopRequest)() = nullptr;
    // A stop was requested (under `lock`); one that comes before the server exists still stops it.
    bool stopRequested = false;
};

ServiceValues& serviceValues();

// The result of reading the run options.
struct RunOptions {
    bool usage = false;                 // print the usage text and return 0
    bool logToFile = false;             // -o
    bool detach = false;                // -d
    std::string confFileName;           // -c, empty when not given
    bool confGiven = false;
    int32_t logLevel = -1;              // -l, -1 when not given
    bool logMaskGiven = false;
    uint32_t logMask = 0;               // -lm, bit 0 always set
    bool logPrefixGiven = false;
    std::string logPrefix;              // -lp
    bool portGiven = false;
    int32_t port = 0;
};

// Reads the run options from args (the first entry is the program, options from the second on, up to
// the first argument not beginning with '-'; the argument after them is the port). consoleMode: "-d"
// is an option only in console mode.
RunOptions parseRunOptions(const std::vector<std::string>& args, bool consoleMode);

// The detached copy's command line: the program, "--console" and every run argument except "-d", each
// quoted when it holds a blank. Used for the log line; the arguments are passed as a vector.
std::vector<std::string> detachedArguments(const std::vector<std::string>& args);

// "%d day(s) %d:%02d:%02d" for a number of seconds.
std::string formatUptime(int64_t seconds);

// The log file name "<prefix>.YYYY-MM-DD.hh-mm-ss.log" for a UTC time.
std::string logFileNameFor(const std::string& prefix, int64_t unixSeconds);

// Creates the log file in folder (which ends with '/') for writing. An exclusive lock is taken before the
// file is truncated, so a log another process still writes (same prefix, same second) is never cut; such
// a name gets a suffix "-2" ... "-10" before ".log". Returns the descriptor or -1; name is the file name.
int openLogFile(const std::string& folder, const std::string& prefix, int64_t unixSeconds, std::string& name);
