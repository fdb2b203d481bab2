// How many processors the process may run on, as GetProcessAffinityMask tells it.
// Errors: nothing here fails or throws.
#pragma once

namespace brimvault::platform {

/// The number of processors in the calling thread's affinity mask (on Windows, the process's):
/// the cores its threads may run on. At least 1.
unsigned available_processors();

}  // namespace brimvault::platform
