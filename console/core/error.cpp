#include "console/core/error.h"

#include <cstdarg>
#include <cstring>

#include "console/core/format.h"
#include "console/core/log.h"

namespace {

std::atomic<ErrorReporter> g_reporter{nullptr};

// The system's text for an errno value, or empty when the system has none.
std::string systemText(std::uint32_t code) {
    char buffer[256];
    const char* text = strerror_r(static_cast<int>(code), buffer, sizeof buffer);  // GNU form
    if (text == nullptr || std::strncmp(text, "Unknown error", 13) == 0) return std::string();
    return text;
}

// Replaces every LF CR pair by LF, searching again from the start after each replacement.
void foldLineEnds(std::string& text) {
    for (std::size_t at = text.find("\n\r"); at != std::string::npos; at = text.find("\n\r"))
        text.erase(at + 1, 1);
}

// The standard text of a DOM result code: the codes this layer raises have one.
std::string resultText(std::int32_t hresult) {
    switch (static_cast<std::uint32_t>(hresult)) {
        case 0x80004003u: return "Invalid pointer";
        case 0x8007000Eu: return "Not enough memory resources are available to complete this operation.";
        case 0x80004005u: return "Unspecified error";
        default: return std::string();
    }
}

}  // namespace

std::string CError::Compose(std::string own, bool withInner) const {
    if (!own.empty() && own.back() != '\n') own.push_back('\n');
    if (withInner && m_pInner != nullptr) own += m_pInner->GetMessage(true);
    return own;
}

std::string CError::GetMessage(bool) const { return std::string(); }

std::string CSysError::GetMessage(bool withInner) const {
    std::string text = systemText(m_dwError);
    if (text.empty()) return "An unknown system error occurred.\n";
    foldLineEnds(text);
    return Compose(std::move(text), withInner);
}

std::string CComError::GetMessage(bool withInner) const {
    std::string text;
    if (!m_description.empty()) {
        std::string standard = resultText(m_hresult);
        if (standard.empty()) standard = Format("Unknown error 0x%0X", static_cast<unsigned>(m_hresult));
        text = standard;
        if (!text.empty()) text += "; ";
        text += m_description;
    } else {
        text = resultText(m_hresult) + Format("\nError Code: 0x%x. ", static_cast<unsigned>(m_hresult));
    }
    return Compose(std::move(text), withInner);
}

std::string CMsgError::GetMessage(bool withInner) const { return Compose(m_strText, withInner); }

CXmlParseError::CXmlParseError(const std::string& url, long line, long position, const std::string& reason,
                               CError* inner)
    : CMsgError(Format("Error%s at (%ld, %ld): %s\n", url.empty() ? "" : Format(" in '%s'", url.c_str()).c_str(),
                       line, position, reason.c_str()),
                inner) {}

void ThrowSysError(std::uint32_t code, CError* inner) { throw new CSysError(code, inner); }

void ThrowComError(std::int32_t hresult, const std::string& description, CError* inner) {
    throw new CComError(hresult, description, inner);
}

void ThrowMsgError(const std::string& text, CError* inner) { throw new CMsgError(text, inner); }

void ThrowMsgErrorFormat(CError* inner, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = FormatV(format, args);
    va_end(args);
    throw new CMsgError(std::move(text), inner);
}

void SetErrorReporter(ErrorReporter reporter) { g_reporter.store(reporter); }

int ReportError(const CError& error, long flags) {
    if (ErrorReporter reporter = g_reporter.load()) return reporter(error, flags);
    CONSOLE_LOG(0, kLogError, "%s", error.GetMessage(true).c_str());
    return 0;
}
