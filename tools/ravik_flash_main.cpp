// ravik-flash program start: the real clock, the process's own streams.
#include "program_start.h"
#include "ravik_flash.h"

using namespace ravik::tools;

int main(int argc, char** argv)
{
    Flash_env env;
    env.terminal = Is_terminal(stdout);
    env.catch_signals = true;
    return Flash_main(argc, Utf8_arguments(argc, argv), env);
}
