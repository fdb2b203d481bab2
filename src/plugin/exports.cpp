// The entry points the host's plug-in loader looks up.
#include "host/sdk/plugin_exports.h"

extern "C" {

BRIMVAULT_PLUGIN_EXPORT const wchar_t* LibDescription() {
  return L"Brimvault, Cloud interface";
}

// Nothing to do: the module's global objects are made when it loads.
BRIMVAULT_PLUGIN_EXPORT void LibInit() {}

BRIMVAULT_PLUGIN_EXPORT std::uint32_t LibVersion() {
  return VERSION_3DSMAX;
}
}
