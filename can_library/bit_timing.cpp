#include "bit_timing.h"

namespace ravik::ravdll {

Bit_timing Choose_bit_timing(int32_t rate)
{
    const ravik_bit_timing t = ravik_choose_bit_timing(rate);
    return {t.prescaler, t.segment, {t.registers[0], t.registers[1], t.registers[2]}};
}

} // namespace ravik::ravdll
