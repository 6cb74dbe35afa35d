#include "tamrick.h"

#include <csignal>

int main(int argc, char** argv)
{
    // A write past the file size limit fails with EFBIG instead of ending the process, so a failed run
    // still removes its file.
    std::signal(SIGXFSZ, SIG_IGN);
    tamrick::Environment env;
    env.sectorSize = tamrick::volumeSectorSize;
    return tamrick::run(argc, argv, env);
}
