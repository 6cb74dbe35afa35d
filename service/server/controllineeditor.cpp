/*
 * Builds command lines byte by byte, keeping the unfinished line and the overflow state between
 * calls.
 */
#include "controllineeditor.h"

ControlLineEditor::Result ControlLineEditor::feed(char c)
{
    const auto u = static_cast<unsigned char>(c);
    // Checked before the byte is examined, so after 512 kept bytes even an immediate LF returns
    // TooLong.
    if (m_length == kCapacity)
        m_overflow = true;
    if (m_overflow) {
        if (u != '\n')
            return Result::None;
        m_overflow = false;
        m_length = 0;
        m_line[0] = 0;
        return Result::TooLong;
    }
    if (u == 8) {
        if (m_length > 0)
            --m_length;
        return Result::None;
    }
    if (u == '\n') {
        m_line[m_length] = 0;
        m_length = 0;
        return Result::Line;
    }
    if (u < 32 || u == 127)
        return Result::None;
    m_line[m_length++] = c;
    return Result::None;
}
