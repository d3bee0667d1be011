// Prints the bit-rate rule's verdict for each rate given: "RATE 1|0 NEAREST REFUSAL",
// the refusal's text to the line's end (empty when accepted), for the python-can
// interface's test that holds its copy of the rule to this one.
#include "bit_rate_rule.h"

#include <cstdio>
#include <cstdlib>

using namespace ravik::ravdll_client;

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const long long rate = std::strtoll(argv[i], nullptr, 10);
        const Bit_rate_verdict v = Check_bit_rate(rate);
        std::printf("%lld %d %lld %s\n", rate, v.accepted ? 1 : 0, static_cast<long long>(v.nearest),
            Bit_rate_refusal(rate).c_str());
    }
    return 0;
}
