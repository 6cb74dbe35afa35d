/*
 * Implements an owned string whose empty value uses no heap: m_text then points at the object's
 * own m_length, whose zero bytes read as "". Assignments build a complete new block first and hand
 * it to adopt(), which frees the old one. Because of that order, the source may lie inside the
 * string being assigned.
 */
#include "text.h"

#include <cstdarg>
#include <cstdio>
#include <strings.h>
#include <utility>

#include "memory.h"

String::String(const char* text)
{
    assignText(text);
}

String::String(const char* text, int32_t length)
{
    assignBytes(text, length);
}

String::String(const String& other)
{
    assignBytes(other.m_text, other.m_length);
}

String::String(String&& other) noexcept
{
    // An empty source is skipped because its m_text points into the source object itself; copying
    // that pointer would leave it dangling once the source is gone.
    if (other.m_length) {
        m_text = other.m_text;
        m_length = other.m_length;
        other.m_text = reinterpret_cast<char*>(&other.m_length);
        other.m_length = 0;
    }
}

String::String(const String& a, const String& b)
{
    assignSum(a, b);
}

String::~String()
{
    clear();
}

// Takes ownership of block, which must come from memAlloc and hold length bytes plus a terminating
// zero. A null block leaves the string empty.
void String::adopt(char* block, int32_t length)
{
    clear();
    if (!block)
        return;
    m_text = block;
    m_length = length;
}

String& String::operator=(const String& other)
{
    if (this != &other && other.m_text != m_text)
        assignBytes(other.m_text, other.m_length);
    return *this;
}

String& String::operator=(String&& other) noexcept
{
    if (this != &other) {
        clear();
        if (other.m_length) {
            m_text = other.m_text;
            m_length = other.m_length;
            other.m_text = reinterpret_cast<char*>(&other.m_length);
            other.m_length = 0;
        }
    }
    return *this;
}

void String::assignBytes(const char* text, int32_t length)
{
    if (!text || length <= 0) {
        clear();
        return;
    }
    char* block = static_cast<char*>(memAlloc(size_t(length) + 1));
    std::memcpy(block, text, size_t(length));
    block[length] = 0;
    adopt(block, length);
}

void String::assignConcat(const char* a, const char* b)
{
    // A null argument counts as empty text.
    size_t la = a ? std::strlen(a) : 0, lb = b ? std::strlen(b) : 0;
    if (la + lb == 0) {
        clear();
        return;
    }
    char* block = static_cast<char*>(memAlloc(la + lb + 1));
    if (la)
        std::memcpy(block, a, la);
    if (lb)
        std::memcpy(block + la, b, lb);
    block[la + lb] = 0;
    adopt(block, int32_t(la + lb));
}

void String::assignSum(const String& x, const String& y)
{
    size_t la = size_t(x.m_length), lb = size_t(y.m_length);
    if (la + lb == 0) {
        clear();
        return;
    }
    char* block = static_cast<char*>(memAlloc(la + lb + 1));
    std::memcpy(block, x.m_text, la);
    std::memcpy(block + la, y.m_text, lb);
    block[la + lb] = 0;
    adopt(block, int32_t(la + lb));
}

void String::assignText(const char* text)
{
    if (text == m_text)
        return;
    assignBytes(text, text ? int32_t(std::strlen(text)) : 0);
}

void String::append(const String& other)
{
    // The sum is finished before this string changes, so a string can be appended to itself.
    String sum(*this, other);
    *this = std::move(sum);
}

void String::appendText(const char* text)
{
    String sum;
    sum.assignConcat(m_text, text);
    *this = std::move(sum);
}

void String::format(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    va_list copy;
    va_copy(copy, args);
    // The first pass only measures. It consumes its argument list, so it works on a copy and
    // leaves args for the second pass. A negative result (error) or 0 empties the string.
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n <= 0) {
        va_end(args);
        clear();
        return;
    }
    char* block = static_cast<char*>(memAlloc(size_t(n) + 1));
    std::vsnprintf(block, size_t(n) + 1, fmt, args);
    va_end(args);
    adopt(block, n);
}

void String::clear()
{
    // The empty state's pointer is not a heap block and must not reach memFree.
    if (m_text != reinterpret_cast<char*>(&m_length))
        memFree(m_text);
    m_text = reinterpret_cast<char*>(&m_length);
    m_length = 0;
}

bool String::equals(const String& other) const
{
    // Compares by length, so zero bytes inside the text count; equalsText() stops at the first
    // one.
    return m_length == other.m_length && std::memcmp(m_text, other.m_text, size_t(m_length)) == 0;
}

bool String::equalsText(const char* text) const
{
    return std::strcmp(m_text, text ? text : "") == 0;
}

bool String::equalsNoCase(const char* text) const
{
    return strcasecmp(m_text, text ? text : "") == 0;
}
