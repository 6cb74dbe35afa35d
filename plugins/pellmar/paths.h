// Path handling of the image-file disk: resolving image paths against the program folder and
// the image folder, and matching image names against the image mask.
#pragma once

#include <string>
#include <string_view>

namespace pellmar {

// Longest path the plug-in accepts (without the terminator). Longer values are refused, never
// cut: a cut path could name another, existing file.
constexpr size_t kMaxPath = 259;

// True for a path that starts at the root.
bool isAbsolutePath(std::string_view text);

// Appends text to path: an absolute text replaces the path; another text is added after a '/'
// unless the path is empty or already ends with one. Returns false, leaving path unchanged,
// when the result would be longer than kMaxPath.
bool appendPath(std::string& path, std::string_view text);

// The part after the last '/' (the whole text when it has none).
std::string_view fileNamePart(std::string_view path);

// Wildcard match of a file name: '*' any run of characters, '?' one character; letters are
// compared without regard to case, as on the system the image folders come from.
bool matchMask(std::string_view mask, std::string_view name);

// Folder of the running program with a trailing '/' ("./" when it cannot be told).
std::string programFolder();

}  // namespace pellmar
