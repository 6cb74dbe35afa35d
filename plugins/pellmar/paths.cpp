/*
 * Joins paths and matches file names purely on text; only programFolder asks the system, for the
 * folder of the running executable.
 */
#include "paths.h"

#include <cctype>
#include <climits>
#include <unistd.h>

namespace pellmar {

bool isAbsolutePath(std::string_view text) { return !text.empty() && text.front() == '/'; }

bool appendPath(std::string& path, std::string_view text)
{
    // Built apart from path, which therefore keeps its old value when the result is too long.
    std::string result;
    if (isAbsolutePath(text)) {
        result = text;
    } else {
        result = path;
        if (!result.empty() && result.back() != '/')
            result += '/';
        result += text;
    }
    if (result.size() > kMaxPath)
        return false;
    path = std::move(result);
    return true;
}

std::string_view fileNamePart(std::string_view path)
{
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool matchMask(std::string_view mask, std::string_view name)
{
    // Iterative matcher with one back-tracking point for the last '*': linear in practice and
    // bounded by mask length times name length.
    size_t m = 0, n = 0, star = std::string_view::npos, resume = 0;
    auto same = [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    };
    while (n < name.size()) {
        if (m < mask.size() && mask[m] == '*') {
            star = m++;
            resume = n;
        } else if (m < mask.size() && (mask[m] == '?' || same(mask[m], name[n]))) {
            ++m;
            ++n;
        } else if (star != std::string_view::npos) {
            // On a mismatch the last '*' takes in one more character and matching restarts behind
            // it. For "*ab" and "aab", 'b' fails at the second 'a', and the retry from there
            // succeeds.
            m = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    // Stars left at the end match nothing, so "a*" accepts "a".
    while (m < mask.size() && mask[m] == '*')
        ++m;
    return m == mask.size();
}

std::string programFolder()
{
    char buffer[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        return "./";
    // readlink adds no terminating zero, so the length must come from its result.
    std::string path(buffer, static_cast<size_t>(n));
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return "./";
    return path.substr(0, slash + 1);
}

}  // namespace pellmar
