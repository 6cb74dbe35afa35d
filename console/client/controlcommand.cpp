#include "console/client/controlcommand.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "console/core/format.h"
#include "console/model/modelframe.h"
#include "console/options/optionsstore.h"

namespace {

std::string g_logFolderRoot;

bool IsTrimmed(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string Trim(const std::string& text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && IsTrimmed(text[begin])) ++begin;
    while (end > begin && IsTrimmed(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

// The status code: the decimal number at the start of the first three characters (leading blanks and a
// sign allowed); only 100 to 105 and 200 are codes of the protocol.
int ParseStatusCode(const std::string& line) {
    if (line.size() <= 3) return 105;
    std::string head = line.substr(0, 3);
    int code = std::atoi(head.c_str());
    return (code >= 100 && code <= 105) || code == 200 ? code : 105;
}

}  // namespace

const char* ControlCommandWord(int kind) {
    switch (kind) {
    case kindLogin: return "login";
    case kindLogoff: return "logoff";
    case kindList: return "list";
    case kindAdd: return "add";
    case kindRemove: return "remove";
    case kindGetLog: return "getlog";
    case kindStatistics: return "statistics";
    default: return "";
    }
}

void CControlCommand::SetLogFolderRoot(const std::string& folder) { g_logFolderRoot = folder; }

std::string LocalLogFileName(const std::string& received) {
    std::size_t slash = received.find_last_of("/\\");
    std::string name = slash == std::string::npos ? received : received.substr(slash + 1);
    if (name.empty()) return name;
    if (name.size() < 4 || strcasecmp(name.c_str() + name.size() - 4, ".log") != 0) name += ".log";
    return name;
}

void CControlCommand::AppendBody(const std::string& text) {
    m_body += text;
    if (!m_body.empty() && m_body.back() != '\n') m_body += '\n';
}

std::string CControlCommand::ReplyValue(const std::string& key) const {
    for (const auto& pair : m_replyKeys)
        if (pair.first == key) return pair.second;
    return std::string();
}

void CControlCommand::FailLogFile(const std::string& reason) {
    if (!m_strLogError.empty()) return;
    m_strLogError = reason;
    m_logFile.reset();
}

CControlCommand::Piece CControlCommand::AppendReplyPiece(const char* data, std::size_t length) {
    m_strLine.append(data, length);
    if (m_strLine.size() > kMaxReplyLine) {
        // Keep only what can still end the line.
        m_bLineTooLong = true;
        m_strLine.erase(0, m_strLine.size() - 2);
    }
    if (m_strLine.size() < 2 || m_strLine.compare(m_strLine.size() - 2, 2, "\r\n") != 0) return Piece::Partial;
    if (m_bLineTooLong) {
        m_bLineTooLong = false;
        m_strLine.clear();
        return Piece::TooLong;
    }
    std::string line;
    line.swap(m_strLine);
    return ParseReplyLine(line) ? Piece::Line : Piece::Refused;
}

bool CControlCommand::ParseReplyLine(const std::string& line) {
    bool empty = line == "\r\n";
    switch (m_nParseState) {
    case 0:
        m_nReplyCode = ParseStatusCode(line);
        m_strReplyText = line.size() > 4 ? Trim(line.substr(4)) : std::string();
        m_nParseState = 1;
        return true;
    case 1: {
        if (empty) {
            m_nParseState = 2;
            return OnGetLogHeaders();
        }
        std::size_t equals = line.find('=');
        if (equals == std::string::npos) return true;
        std::string key = Trim(line.substr(0, equals));
        std::string value = Trim(line.substr(equals + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        m_replyKeys.emplace_back(std::move(key), std::move(value));
        return true;
    }
    case 2:
        if (empty) {
            m_nParseState = 3;
            if (m_nKind == kindGetLog && m_logFile) {
                m_logFile->close();
                if (m_logFile->fail()) FailLogFile(std::strerror(EIO));
                m_logFile.reset();
            }
            // A log that could not be written is not a fetched log, whatever the service said.
            if (!m_strLogError.empty()) {
                m_nReplyCode = 105;
                AppendBody(Format("The log file '%s' could not be written: %s", m_strLogFileName.c_str(),
                                  m_strLogError.c_str()));
            }
            return true;
        }
        if (m_nKind == kindGetLog && m_nReplyCode == 200) {
            if (m_logFile) {
                m_logFile->write(line.data(), static_cast<std::streamsize>(line.size()));
                if (!*m_logFile) FailLogFile(std::strerror(errno != 0 ? errno : EIO));
            }
        } else {
            m_body += line;
        }
        m_nBodyBytes.fetch_add(line.size(), std::memory_order_relaxed);
        return true;
    default:
        return false;
    }
}

bool CControlCommand::OnGetLogHeaders() {
    m_nBodyBytes = 0;
    m_nLogSize = 0;
    if (m_nKind != kindGetLog) return true;
    std::string received;
    for (const auto& [key, value] : m_replyKeys) {
        if (key == "LogFilename") received = value;
        else if (key == "LogSize") m_nLogSize = std::strtoull(value.c_str(), nullptr, 10);
    }
    // A refusal (no log, file not found) carries no file: its message lines are the reason.
    if (m_nReplyCode != 200) return true;
    std::string name = LocalLogFileName(received);
    if (name.empty()) {
        m_nReplyCode = 105;
        AppendBody(ModelString(344));
        return false;
    }
    std::string root = g_logFolderRoot.empty() ? ConsoleStateFolder() : g_logFolderRoot;
    if (root.empty()) {
        FailLogFile("The console's state folder is not available.");
        return true;
    }
    std::string folder = root + "targetlogs/";
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        m_strLogFileName = folder + name;
        FailLogFile(std::strerror(errno));
        return true;
    }
    m_strLogFileName = folder + name;
    errno = 0;
    m_logFile = std::make_unique<std::ofstream>(m_strLogFileName, std::ios::binary | std::ios::trunc);
    if (!m_logFile->is_open()) FailLogFile(std::strerror(errno != 0 ? errno : EIO));
    return true;
}
