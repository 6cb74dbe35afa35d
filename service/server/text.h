// String: owned text with its length. Never null: the empty value needs no heap block.
#pragma once

#include <cstdint>
#include <cstring>

class String {
public:
    String() = default;
    String(const char* text);  // NOLINT: implicit from text, as the service uses it everywhere
    String(const char* text, int32_t length);
    String(const String& other);
    String(String&& other) noexcept;
    String(const String& a, const String& b);  // the concatenation
    ~String();

    String& operator=(const String& other);
    String& operator=(String&& other) noexcept;
    String& operator=(const char* text) { assignText(text); return *this; }

    void assignConcat(const char* a, const char* b);
    void assignSum(const String& x, const String& y);
    void assignText(const char* text);
    void assignBytes(const char* text, int32_t length);
    void append(const String& other);
    void appendText(const char* text);
    // printf-style assignment.
    void format(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void clear();

    bool equals(const String& other) const;
    bool equalsText(const char* text) const;
    // Case-insensitive comparison (device and target names).
    bool equalsNoCase(const char* text) const;

    const char* text() const { return m_text; }
    const char* c_str() const { return m_text; }
    int32_t length() const { return m_length; }
    bool isEmpty() const { return m_length == 0; }
    bool empty() const { return m_length == 0; }
    char operator[](int32_t i) const { return m_text[i]; }

    bool operator==(const String& other) const { return equals(other); }
    bool operator==(const char* text) const { return equalsText(text); }

private:
    void adopt(char* block, int32_t length);
    // Empty state: m_text points at m_length, whose value 0 reads as "".
    char* m_text = reinterpret_cast<char*>(&m_length);
    int32_t m_length = 0;
    int32_t m_pad = 0;
};
