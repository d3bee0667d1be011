// The library's own module: one implementation file per platform. No
// results: a pin that fails leaves the library as it would be without it.
#pragma once

namespace ravik::ravdll {

// Keeps the library loaded until the process ends. A host unloading it under
// a running link would leave the link thread in unmapped code; on Windows the
// stop at unload would also wait for that thread under the loader lock.
void Pin_library();

} // namespace ravik::ravdll
