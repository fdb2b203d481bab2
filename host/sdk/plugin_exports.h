// The plug-in loader's protocol: the undecorated entry points a module exports and the SDK version
// word the host accepts.
// Errors: the host refuses a module whose version differs; the entry points themselves never fail.
#pragma once

#include <cstdint>

/// The SDK version word of this host release: 0x6590 in the high 16 bits, 0x40 in bits 8-15.
inline constexpr std::uint32_t VERSION_3DSMAX = 0x65904000u;

/// Marks a module entry point for export from the module's shared library.
#if defined(_WIN32)
#define BRIMVAULT_PLUGIN_EXPORT __declspec(dllexport)
#else
#define BRIMVAULT_PLUGIN_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {
/// The module's one-line description, a constant wide text (shown by --list-plugins).
BRIMVAULT_PLUGIN_EXPORT const wchar_t* LibDescription();
/// Called once after the module is loaded and accepted.
BRIMVAULT_PLUGIN_EXPORT void LibInit();
/// The SDK version word the module was built against (must equal VERSION_3DSMAX).
BRIMVAULT_PLUGIN_EXPORT std::uint32_t LibVersion();
}

/// Entry point types, for the loader's symbol lookups.
using LibDescriptionFn = const wchar_t* (*)();
using LibInitFn = void (*)();
using LibVersionFn = std::uint32_t (*)();
