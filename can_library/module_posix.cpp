#include "module.h"

#include <dlfcn.h>

namespace ravik::ravdll {

void Pin_library()
{
    Dl_info info {};
    if (dladdr(reinterpret_cast<void*>(&Pin_library), &info) && info.dli_fname)
        dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE); // the handle is kept for good
}

} // namespace ravik::ravdll
