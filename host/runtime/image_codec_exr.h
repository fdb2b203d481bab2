// The EXR part of the Windows image codec, on tinyexr. Kept apart: tinyexr's implementation
// includes <windows.h>, whose DWORD and ULONG clash with the SDK's.
// Errors: failures return false with the reason in `error`; nothing here throws.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "host/runtime/image_codec.h"

namespace brimvault::host {

/// Encodes `image` (half or float samples) as a ZIP-compressed scanline EXR.
bool encode_exr(const Image& image, std::vector<unsigned char>& bytes, std::string& error);

/// True when the bytes start with the EXR magic number.
bool is_exr(const unsigned char* data, std::size_t size);

/// Decodes an EXR held in memory; its R, G, B and A channels (those it has) in that order.
bool decode_exr(const unsigned char* data, std::size_t size, Image& image, std::string& error);

}  // namespace brimvault::host
