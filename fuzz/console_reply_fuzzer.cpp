// libFuzzer target: any bytes as what a service sends to the console's control client. The first byte
// sets the size of the receives the rest is cut into (1 to 256 bytes); each receive is cut further at
// every line feed, as the client does, and fed to the command in flight; a completed reply hands the
// following bytes to the next command, the kinds taking turns (greeting, login, list, statistics,
// getlog, add, remove, logoff). A log reply's file goes below a temporary folder and is removed again.
//
// Checked: the line buffer never holds more than the longest line kept; the reply code is always one
// of the protocol's; a log file stays directly inside targetlogs/ of the temporary folder.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "console/client/controlcommand.h"

namespace {

const int kKinds[] = {kindBanner, kindLogin, kindList, kindStatistics, kindGetLog, kindAdd, kindRemove, kindLogoff};

std::string g_root;

// Every input removes its file, so the folders are empty at exit.
void RemoveRoot() {
    rmdir((g_root + "targetlogs").c_str());
    rmdir(g_root.c_str());
}

const std::string& Root() {
    if (g_root.empty()) {
        char pattern[] = "/tmp/console-reply-fuzz-XXXXXX";
        if (mkdtemp(pattern) == nullptr) std::abort();
        g_root = std::string(pattern) + "/";
        CControlCommand::SetLogFolderRoot(g_root);
        std::atexit(RemoveRoot);
    }
    return g_root;
}

void Check(const CControlCommand& command) {
    if (command.m_strLine.size() > kMaxReplyLine) __builtin_trap();
    int code = command.m_nReplyCode;
    if (!((code >= 100 && code <= 105) || code == 200)) __builtin_trap();
    if (!command.m_strLogFileName.empty()) {
        const std::string folder = Root() + "targetlogs/";
        if (command.m_strLogFileName.compare(0, folder.size(), folder) != 0) __builtin_trap();
        if (command.m_strLogFileName.find('/', folder.size()) != std::string::npos) __builtin_trap();
    }
}

void Finish(CControlCommand& command) {
    command.m_logFile.reset();
    if (!command.m_strLogFileName.empty()) unlink(command.m_strLogFileName.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Root();
    if (size == 0) return 0;
    const std::size_t stride = 1 + data[0];
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    const std::size_t length = size - 1;
    std::size_t turn = 0;
    auto* command = new CControlCommand(kKinds[0], std::string(), true);
    for (std::size_t receive = 0; receive < length && command != nullptr; receive += stride) {
        std::size_t end = receive + stride < length ? receive + stride : length;
        for (std::size_t start = receive; start < end && command != nullptr;) {
            std::size_t piece = start;
            while (piece < end && bytes[piece] != '\n') ++piece;
            if (piece < end) ++piece;
            CControlCommand::Piece result = command->AppendReplyPiece(bytes + start, piece - start);
            Check(*command);
            start = piece;
            if (result == CControlCommand::Piece::Refused) {
                // The client fails the connection: nothing after it is read.
                Finish(*command);
                delete command;
                command = nullptr;
            } else if (command->IsComplete()) {
                Finish(*command);
                delete command;
                int kind = kKinds[++turn % (sizeof kKinds / sizeof kKinds[0])];
                command = new CControlCommand(kind, "x\n", true);
            }
        }
    }
    if (command != nullptr) {
        Finish(*command);
        delete command;
    }
    return 0;
}
