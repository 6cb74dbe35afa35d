// A temporary folder for the plug-in's tests, removed with its contents.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace pellmar::test {

// Owns one uniquely named folder from constructor to destructor. Copying is deleted because two
// owners would both remove the same folder.
class TempTree {
public:
    TempTree()
    {
        // mkdtemp replaces the six X's in place, so it needs a writable string; root_ takes the
        // name only after that.
        std::string tmpl = (std::filesystem::temp_directory_path() / "pellmar-XXXXXX").string();
        if (!mkdtemp(tmpl.data()))
            throw std::runtime_error("mkdtemp");
        root_ = tmpl;
    }
    ~TempTree() { std::filesystem::remove_all(root_); }
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    const std::string& root() const { return root_; }
    std::string path(const std::string& relative) const { return root_ + "/" + relative; }
    // Writes a file (creating its folders).
    std::string write(const std::string& relative, const std::string& text = "") const
    {
        // An existing file of the same name is truncated. The temporary stream closes at the end
        // of its statement, so the text is on file before the path is returned.
        std::string p = path(relative);
        std::filesystem::create_directories(std::filesystem::path(p).parent_path());
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    // A file of the given size without data.
    std::string sized(const std::string& relative, uint64_t size) const
    {
        // write leaves an empty file first, so the bytes added by resize_file read as zeros even
        // if the name was used before.
        std::string p = write(relative);
        std::filesystem::resize_file(p, size);
        return p;
    }
    std::string folder(const std::string& relative) const
    {
        std::string p = path(relative);
        std::filesystem::create_directories(p);
        return p;
    }

private:
    std::string root_;
};

}  // namespace pellmar::test
