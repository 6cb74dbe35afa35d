// The line editing of a control client: the bytes it sends, as they arrive, become command lines.
// A backspace takes back the last byte, an LF ends the line, other control characters (CR and TAB
// included) are dropped, every other byte (128 and above too) is kept. A line may hold at most 511
// bytes: once it holds 512 every byte up to its LF is dropped and that LF reports the line as too long.
//
// One editor per connection, used by the connection's thread only.
#pragma once

#include <cstddef>

class ControlLineEditor {
public:
    // Bytes the line buffer holds; a line that reaches it is too long.
    static constexpr size_t kCapacity = 512;

    enum class Result { None, Line, TooLong };

    // Takes the next byte. Line: a line ended, line() holds it until the next call. TooLong: an
    // over-long line ended and was dropped.
    Result feed(char c);
    // The line that feed() last ended, NUL-terminated.
    const char* line() const { return m_line; }
    // Bytes of the line being edited (0 right after a line ended).
    size_t length() const { return m_length; }

private:
    char m_line[kCapacity + 1] = {};
    size_t m_length = 0;
    bool m_overflow = false;
};
