#include "worker/job/output_check.h"

#include "platform/files.h"

#include <OpenImageIO/imageio.h>

#include <utf8.h>

#include <system_error>
#include <vector>

namespace brimvault::worker {

std::optional<std::filesystem::path> local_path(const std::string& reported) {
  std::wstring wide;
  try {
    utf8::utf8to32(reported.begin(), reported.end(), std::back_inserter(wide));
  } catch (const utf8::exception&) {
    return std::nullopt;
  }
  std::string native;
  if (platform::native_path(wide, native) != 0) return std::nullopt;
  return std::filesystem::path(native);
}

std::string shown_path(const std::string& reported) {
  const std::optional<std::filesystem::path> path = local_path(reported);
  return path ? path->string() : reported;
}

std::optional<std::string> check_output(const std::string& reported) {
  const std::optional<std::filesystem::path> path = local_path(reported);
  if (!path) return "'" + reported + "' is on a drive this node does not map";
  std::error_code ec;
  const auto size = std::filesystem::file_size(*path, ec);
  if (ec) return "'" + reported + "' is missing";
  if (size == 0) return "'" + reported + "' is empty";
  auto input = OIIO::ImageInput::open(path->string());
  if (!input) return "'" + reported + "' is not an image: " + OIIO::geterror();
  const OIIO::ImageSpec& spec = input->spec();
  std::vector<float> pixels(static_cast<std::size_t>(spec.image_pixels()) *
                            static_cast<std::size_t>(spec.nchannels));
  // Reading every pixel catches a file cut short, which opens fine.
  if (!input->read_image(0, 0, 0, spec.nchannels, OIIO::TypeDesc::FLOAT, pixels.data())) {
    // The reader's own message is left unread: OpenImageIO 2.4 leaks its per-reader error text.
    return "'" + reported + "' does not decode: its image data is cut short or damaged";
  }
  return std::nullopt;
}

}  // namespace brimvault::worker
