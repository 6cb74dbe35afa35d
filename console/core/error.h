// The console's errors. Each is created with new, thrown and caught as a pointer, and deleted by the
// handler that finally deals with it; an error that wraps another owns it as its inner error, so
// deleting the outermost error deletes the whole chain. GetMessage(true) gives the chain as one
// message: each error's text on its own line(s), its cause below it.
//
//   try { ... } catch (CError* e) { CErrorPtr error(e); ReportError(*error, kErrorIcon); }
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class CError {
public:
    explicit CError(CError* inner = nullptr) : m_pInner(inner) {}
    virtual ~CError() { delete m_pInner; }
    CError(const CError&) = delete;
    CError& operator=(const CError&) = delete;

    // The message of this error (empty for the base class), ending with a line feed when it is not
    // empty, followed by the inner error's whole message when withInner is true.
    virtual std::string GetMessage(bool withInner) const;
    const CError* Inner() const { return m_pInner; }

protected:
    // own, a line feed appended when it is not empty and has none, then the inner message if asked.
    std::string Compose(std::string own, bool withInner) const;

    CError* m_pInner;
};

using CErrorPtr = std::unique_ptr<CError>;

// A system error: m_dwError is an errno value; the message is the system's text for it.
class CSysError : public CError {
public:
    explicit CSysError(std::uint32_t code, CError* inner = nullptr) : CError(inner), m_dwError(code) {}
    std::string GetMessage(bool withInner) const override;
    std::uint32_t m_dwError;
};

// An error of the XML DOM layer, as a COM-style result code (HRESULT) with an optional description.
class CComError : public CError {
public:
    CComError(std::int32_t hresult, std::string description, CError* inner = nullptr)
        : CError(inner), m_hresult(hresult), m_description(std::move(description)) {}
    std::string GetMessage(bool withInner) const override;
    std::int32_t m_hresult;
    std::string m_description;  // empty: no error information
};

constexpr std::int32_t kErrorPointer = static_cast<std::int32_t>(0x80004003);      // E_POINTER
constexpr std::int32_t kErrorOutOfMemory = static_cast<std::int32_t>(0x8007000E);  // E_OUTOFMEMORY
constexpr std::int32_t kErrorFail = static_cast<std::int32_t>(0x80004005);         // E_FAIL

class CMsgError : public CError {
public:
    explicit CMsgError(std::string text, CError* inner = nullptr) : CError(inner), m_strText(std::move(text)) {}
    std::string GetMessage(bool withInner) const override;
    std::string m_strText;
};

// A document that could not be parsed: "Error%s at (%d, %d): %s\n" with " in '<url>'" when the
// document has a name, the line and the position in the line (both from 1) and the parser's reason.
class CXmlParseError : public CMsgError {
public:
    CXmlParseError(const std::string& url, long line, long position, const std::string& reason,
                   CError* inner = nullptr);
};

[[noreturn]] void ThrowSysError(std::uint32_t code, CError* inner = nullptr);
[[noreturn]] void ThrowComError(std::int32_t hresult, const std::string& description, CError* inner = nullptr);
[[noreturn]] void ThrowMsgError(const std::string& text, CError* inner = nullptr);
[[noreturn]] void ThrowMsgErrorFormat(CError* inner, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// How errors reach the user: the program installs a reporter that shows a message box; without one
// (tests, start-up before the toolkit) the message is logged in the category "error: ". Returns the
// reporter's result (the button pressed).
constexpr long kErrorIcon = 0x10;  // the error icon style of a message box
using ErrorReporter = int (*)(const CError& error, long flags);
void SetErrorReporter(ErrorReporter reporter);
int ReportError(const CError& error, long flags);
