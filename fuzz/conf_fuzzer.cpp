// libFuzzer target: any bytes as lines of a configuration file. Every line goes through the tokenizer
// (each token but the end moves forward) and the element parser of the document; the written document
// read back gives the same text again.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "confdocument.h"
#include "conftokenizer.h"
#include "log.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    setLogMask(logMask() | kLogMaskNoStderr);
    return 0;
}

namespace {

void tokenizeLine(const char* line)
{
    ConfTokenizer tokenizer(line);
    String text;
    int32_t last = -1;
    for (int32_t i = 0; i <= tokenizer.length() + 1; ++i) {
        const ConfToken token = tokenizer.nextToken(text);
        if (token == TOKEN_END || token == TOKEN_ERROR)
            return;
        if (token < TOKEN_SECTION || token > TOKEN_ERROR)
            std::abort();
        if (tokenizer.position() <= last || tokenizer.position() > tokenizer.length())
            std::abort();   // a token that does not move forward would loop for ever
        last = tokenizer.position();
    }
    std::abort();
}

// Splits text into lines as the file reader does: at LF, with trailing CRs dropped, an empty last piece
// ignored.
void parseText(ConfDocument& document, const std::string& text, bool tokenize)
{
    std::string line;
    auto finish = [&] {
        while (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (tokenize)
            tokenizeLine(line.c_str());
        document.parseLine(line.c_str());
        line.clear();
    };
    for (char c : text) {
        if (c == '\n')
            finish();
        else
            line.push_back(c);
    }
    if (!line.empty())
        finish();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 16384)
        return 0;
    // A text file: NUL bytes are left out (the parser would see a line only up to one, the writer would
    // drop the rest, so such a line cannot read back the same).
    std::string input;
    for (size_t i = 0; i < size; ++i)
        if (data[i] != 0)
            input.push_back(char(data[i]));
    ConfDocument document("fuzz.conf");
    parseText(document, input, true);

    std::string written;
    document.writeText(written);
    ConfDocument reread("fuzz.conf");
    parseText(reread, written, false);
    std::string again;
    reread.writeText(again);
    if (again != written)
        std::abort();   // a saved file must read back as the same document
    return 0;
}
