// libFuzzer target: any bytes as an MDS descriptor. Parsing stays inside the copy, and every data-file
// path it accepts lies in the descriptor's folder.
#include "mds_descriptor.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > caskell::kMdsMaxSize + 1)
        return 0;
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size + 1]);
    if (size != 0)
        std::memcpy(copy.get(), data, size);
    copy[size] = 0;
    caskell::MdsLayout layout;
    std::string error;
    if (caskell::Mds_Parse(copy.get(), size, layout, error) != STATUS_SUCCESS)
        return 0;
    const std::string folder = "/img/";
    for (const std::string& name : layout.dataFileNames) {
        std::string path;
        if (caskell::Mds_DataFilePath(folder + "disc.mds", name, path, error) != STATUS_SUCCESS)
            continue;
        if (path.compare(0, folder.size(), folder) != 0 || path.find('/', folder.size()) != std::string::npos ||
            path.find("..") != std::string::npos)
            std::abort();
    }
    return 0;
}
