/*
 * Reads a file into lines and replaces a file as a whole, using POSIX descriptors. Reading
 * collects bytes block by block and cuts them at LF, reporting a missing file apart from an
 * unreadable one. Writing goes through a temporary file whose mode, content, flush and close must
 * all succeed before the rename, so a failure up to then leaves the old file in place.
 */
#include "conffile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Closes a descriptor on every path out of a function.
class FileCloser {
public:
    explicit FileCloser(int fd) : m_fd(fd) {}
    ~FileCloser() { close(); }
    FileCloser(const FileCloser&) = delete;
    FileCloser& operator=(const FileCloser&) = delete;
    int close()
    {
        int result = 0;
        // The descriptor is forgotten after the first call, so the destructor cannot close a
        // number that has since been given to another file. A repeated call returns 0.
        if (m_fd >= 0)
            result = ::close(m_fd);
        m_fd = -1;
        return result;
    }

private:
    int m_fd;
};

void finishLine(std::string& line, std::vector<std::string>& lines)
{
    // Removes a whole run of trailing line ends, so "a\r\r" becomes "a" and a lone "\r" becomes an
    // empty line.
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.pop_back();
    lines.push_back(std::move(line));
    line.clear();
}

std::string folderOf(const std::string& path)
{
    // "x.conf" gives ".", "/x.conf" gives "/" and "/etc/x.conf" gives "/etc".
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

}  // namespace

ConfReadResult confReadLines(const char* fileName, std::vector<std::string>& lines, int& error)
{
    lines.clear();
    error = 0;
    int fd = ::open(fileName, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return error == ENOENT ? ConfReadResult::Missing : ConfReadResult::Unreadable;
    }
    FileCloser closer(fd);
    std::string line;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            // Lines read before the error are dropped, so the caller cannot take part of a file
            // for all of it.
            lines.clear();
            return ConfReadResult::Unreadable;
        }
        if (n == 0)
            break;
        // line lives outside the read loop, so a line that crosses a block boundary is put
        // together from both blocks.
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] == '\n')
                finishLine(line, lines);
            else
                line.push_back(buffer[i]);
        }
    }
    // "a\nb" gives two lines, "a\n" gives one and an empty file gives none.
    if (!line.empty())
        finishLine(line, lines);
    return ConfReadResult::Read;
}

bool confWriteFileAtomically(const char* fileName, const std::string& text, int& error)
{
    error = 0;
    std::string target(fileName ? fileName : "");
    if (target.empty()) {
        error = ENOENT;
        return false;
    }
    // A configuration file reached through a symbolic link is replaced where the link points, so the
    // link stays.
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char* resolved = ::realpath(target.c_str(), nullptr);
        if (resolved) {
            target = resolved;
            std::free(resolved);
        }
    }
    std::string folder = folderOf(target);
    std::string base = target.substr(target.rfind('/') == std::string::npos ? 0 : target.rfind('/') + 1);
    // "/etc/x.conf" gives "/etc/.x.conf.XXXXXX". The folder must be the target's own, since
    // rename() does not work across file systems.
    std::string temp = folder + "/." + base + ".XXXXXX";

    // mkostemp() replaces the X characters in temp itself, so the unlink and rename below use the
    // real name.
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return false;
    }
    FileCloser closer(fd);
    // The error number is passed by value before close and unlink run, as both may change errno.
    // Closing twice does no harm, so this also serves after a failed close.
    auto fail = [&](int code) {
        error = code;
        closer.close();
        ::unlink(temp.c_str());
        return false;
    };
    if (::fchmod(fd, 0600) != 0)
        return fail(errno);
    size_t done = 0;
    // write() may accept less than asked: if 4096 of 10000 bytes are taken, the next round starts
    // at 4096 with 5904 left.
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(errno);
        }
        done += size_t(n);
    }
    // The content has to be on disk before the rename; otherwise a crash could leave the name
    // pointing at an incomplete file.
    if (::fsync(fd) != 0)
        return fail(errno);
    // Closed by hand because close() can report a late write error, which the destructor would
    // ignore.
    if (closer.close() != 0)
        return fail(errno);
    if (::rename(temp.c_str(), target.c_str()) != 0)
        return fail(errno);
    // Make the rename itself durable; the new file is in place already, so a failure here is not one of
    // the save.
    int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

