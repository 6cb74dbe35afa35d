/*
 * Hands the command line to the library with the real sector-size lookup.
 */
#include "tamrick.h"

int main(int argc, char** argv)
{
    tamrick::Environment env;
    env.sectorSize = tamrick::volumeSectorSize;
    return tamrick::run(argc, argv, env);
}
