/*
 * Judges reported file and folder names, both before anything is written and after. The checks
 * first turn the name into a local path with local_path() and stop there if it has none.
 * output_problem() and folder_problem() then look for what would prevent a write, without trying
 * one, while check_output() decodes the finished file. The answer is a sentence for a person, or
 * nothing when no problem was found.
 */
#include "worker/job/output_check.h"

#include "platform/files.h"

#include <OpenImageIO/imageio.h>

#include <unistd.h>

#include <cctype>

#include <utf8.h>

#include <system_error>
#include <vector>

namespace brimvault::worker {

// On Linux a wchar_t has 32 bits, so the wide string holds one code point per element. Malformed
// UTF-8 and a name native_path() refuses both give nothing.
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

namespace {

// "'C:\out\a.exr' (/srv/c/out/a.exr)", or the one form when both are the same.
std::string both_forms(const std::string& reported, const std::filesystem::path& path) {
  if (path.string() == reported) return "'" + reported + "'";
  return "'" + reported + "' (" + path.string() + ")";
}

std::string quoted(const std::filesystem::path& path) {
  return "'" + path.string() + "'";
}

// "'Q:\out\a.exr': drive Q: is not mapped on this node ...".
std::string unmapped(const std::string& reported) {
  std::string where = "its drive";
  std::string example = "C=/srv/c";
  // For q:\out\a.exr this gives "drive q:" and the example "Q=/srv/q": only the example changes
  // the letter's case.
  if (reported.size() >= 2 && reported[1] == ':') {
    where = "drive " + reported.substr(0, 2);
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(reported[0])));
    example = std::string(1, letter) + "=/srv/" +
              static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
  } else if (reported.starts_with("\\\\") || reported.starts_with("//")) {
    // \\server\share: up to the separator after the share's name.
    std::size_t end = reported.find_first_of("\\/", 2);
    // In \\srv\share\a.exr the searches stop at 5 and 11, so the first 11 characters name the
    // share. Without a second separator the whole name is used.
    if (end != std::string::npos) end = reported.find_first_of("\\/", end + 1);
    where = "share " + reported.substr(0, end);
    example = reported.substr(0, end) + "=/mnt/share";
  }
  return "'" + reported + "': " + where +
         " is not mapped on this node; set BRIMVAULT_DRIVES to map it to a local folder "
         "(for example " +
         example + ")";
}

// What keeps files from being made in `folder`.
std::optional<std::string> local_folder_problem(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::path ancestor = folder;
  // Climbing to the nearest existing ancestor tells the causes apart: for /srv/a/b, a plain file
  // /srv/a is named as the obstacle, while if only /srv exists the folder is called missing. A
  // relative path with no existing part ends up empty, hence the empty test below.
  while (ancestor.has_relative_path() && !std::filesystem::exists(ancestor, ec)) {
    ancestor = ancestor.parent_path();
  }
  if (!ancestor.empty() && !std::filesystem::is_directory(ancestor, ec)) {
    return quoted(ancestor) + " is a file, not a folder";
  }
  if (ancestor != folder) return "the folder " + quoted(folder) + " does not exist";
  // Creating a file takes search permission on the folder as well as write permission.
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    return "no permission to write in " + quoted(folder);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> output_problem(const std::string& reported) {
  const std::optional<std::filesystem::path> path = local_path(reported);
  if (!path) return unmapped(reported);
  std::error_code ec;
  if (std::filesystem::is_directory(*path, ec)) return both_forms(reported, *path) + " is a folder";
  // A bare file name has no parent path, so the current folder is checked.
  const std::filesystem::path folder = path->has_parent_path() ? path->parent_path() : ".";
  if (const std::optional<std::string> why = local_folder_problem(folder)) {
    return both_forms(reported, *path) + ": " + *why;
  }
  // A file that does not exist yet is fine, as its folder has already passed.
  if (std::filesystem::exists(*path, ec) && ::access(path->c_str(), W_OK) != 0) {
    return both_forms(reported, *path) + ": no permission to write the file";
  }
  return std::nullopt;
}

std::optional<std::string> folder_problem(const std::string& reported) {
  const std::optional<std::filesystem::path> path = local_path(reported);
  if (!path) return unmapped(reported);
  if (const std::optional<std::string> why = local_folder_problem(*path)) {
    return both_forms(reported, *path) + ": " + *why;
  }
  return std::nullopt;
}

std::string shown_path(const std::string& reported) {
  const std::optional<std::filesystem::path> path = local_path(reported);
  return path ? path->string() : reported;
}

std::optional<std::string> check_output(const std::string& reported) {
  const std::optional<std::filesystem::path> path = local_path(reported);
  if (!path) return unmapped(reported);
  const std::string named = both_forms(reported, *path);
  std::error_code ec;
  // ec has to be tested before size: on failure the size returned is the largest value, not 0.
  const auto size = std::filesystem::file_size(*path, ec);
  if (ec) return named + " is missing";
  if (size == 0) return named + " is empty";
  auto input = OIIO::ImageInput::open(path->string());
  if (!input) return named + " is not an image: " + OIIO::geterror();
  const OIIO::ImageSpec& spec = input->spec();
  // Multiplying as size_t keeps a large image from overflowing an int: 1920 x 1080 with 4 channels
  // takes 8,294,400 floats, about 33 MB. The buffer fits the first subimage at full resolution,
  // the one read below.
  std::vector<float> pixels(static_cast<std::size_t>(spec.image_pixels()) *
                            static_cast<std::size_t>(spec.nchannels));
  // Reading every pixel catches a file cut short, which opens fine.
  if (!input->read_image(0, 0, 0, spec.nchannels, OIIO::TypeDesc::FLOAT, pixels.data())) {
    // The reader's own message is left unread: OpenImageIO 2.4 leaks its per-reader error text.
    return named + " does not decode: its image data is cut short or damaged";
  }
  return std::nullopt;
}

}  // namespace brimvault::worker
