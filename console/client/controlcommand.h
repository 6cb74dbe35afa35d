// CControlCommand: one command of the control protocol, from its queueing until its last reference
// goes: its kind, the line it sends, whether a wait dialog waits for it, and its reply, read line by
// line (status line, name="value" pairs, an empty line, message lines, a closing empty line).
//
// Parsing and the reply fields belong to the user-interface thread; a waited command is handed to a
// wait dialog's worker thread only after it completed, and that thread only reads it (the progress
// counters are atomic for the dialog's timer).
#pragma once

#include <atomic>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "console/core/countedref.h"
#include "console/model/treenode.h"

class CTreeNode;

enum ControlCommandKind : int {
    kindConnect,
    kindBanner,
    kindLogin,
    kindLogoff,
    kindList,
    kindAdd,
    kindRemove,
    kindGetLog,
    kindStatistics,
    kindClose,
};

// The word a kind's reply is logged with ("login", "list", ...); empty for connect, banner and close.
const char* ControlCommandWord(int kind);

// The longest reply line kept (Part of the line buffer's bound): longer ones are dropped.
constexpr std::size_t kMaxReplyLine = 4096;

class CControlCommand {
public:
    CControlCommand(int kind, std::string command, bool waited)
        : m_nKind(kind), m_strCommand(std::move(command)), m_bWaited(waited) {}
    CControlCommand(const CControlCommand&) = delete;
    CControlCommand& operator=(const CControlCommand&) = delete;

    enum class Piece {
        Partial,  // the line goes on in a later piece
        TooLong,  // an over-long line ended and was dropped
        Line,     // a line was parsed
        Refused,  // the parser refused a line (the connection then fails)
    };
    // Appends one received piece (up to and including a '\n', or the rest of a receive) to the line
    // being assembled. A line ends only where CR LF ends the buffer; a line longer than kMaxReplyLine
    // keeps only its last two bytes until it ends and is then dropped. A complete line is parsed.
    Piece AppendReplyPiece(const char* data, std::size_t length);
    // One complete line, CR LF included; false refuses it (the connection then fails).
    bool ParseReplyLine(const std::string& line);
    // Called when the result lines end; false refuses the empty line that ended them.
    bool OnGetLogHeaders();
    bool IsComplete() const { return m_nParseState == 3; }
    // Adds text that the client reports with a failure to the body.
    void AppendBody(const std::string& text);
    const std::string& ReadBody() const { return m_body; }
    // The first value of key among the result pairs, or empty.
    std::string ReplyValue(const std::string& key) const;

    const int m_nKind;
    const std::string m_strCommand;  // the line sent, ending with '\n'; empty for connect, banner, close
    const bool m_bWaited;
    bool m_bSent = false;  // handed to the socket; a command is never sent twice

    int m_nReplyCode = 105;
    std::string m_strReplyText;
    std::vector<std::pair<std::string, std::string>> m_replyKeys;
    std::string m_body;
    std::unique_ptr<std::ofstream> m_logFile;  // kindGetLog: receives the message lines
    std::string m_strLogFileName;              // kindGetLog: the local file's full path
    std::string m_strLogError;                 // kindGetLog: why the local file failed; empty while good
    std::atomic<std::uint64_t> m_nBodyBytes{0};
    std::atomic<std::uint64_t> m_nLogSize{0};
    std::string m_strLine;
    bool m_bLineTooLong = false;
    int m_nParseState = 0;
    CCountedRef<CTreeNode> m_deviceNode;  // kindStatistics: the device (a CDeviceNode) the reply is for

    // Where a log reply's file goes: "targetlogs/" below this folder (ending in '/'); the console's
    // state folder when empty. For tests.
    static void SetLogFolderRoot(const std::string& folder);

private:
    void FailLogFile(const std::string& reason);
};

// The last component of a name the service sent, split at '/' and '\\', with ".log" appended when
// it does not end in ".log" (any case); empty when the last component is empty.
std::string LocalLogFileName(const std::string& received);
