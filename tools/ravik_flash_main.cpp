// ravik-flash program start: the real clock, the process's own streams.
#include "tools/ravik_flash.h"

#include <cstdio>

#if defined(_WIN32)
#include <io.h>
#define Is_terminal(f) (_isatty(_fileno(f)) != 0)
#else
#include <unistd.h>
#define Is_terminal(f) (isatty(fileno(f)) != 0)
#endif

int main(int argc, char** argv)
{
    Flash_env env;
    env.terminal = Is_terminal(stdout);
    return Flash_main(argc, argv, env);
}
