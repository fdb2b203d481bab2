// The checks a render job passes before its first host starts, so that a farm task fails at
// once, naming what is wrong, rather than after its frames rendered or once per frame.
// Errors: each throws UsageError with one line that names the value or path.
#pragma once

#include "worker/cli/render_options.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace brimvault::worker {

/// Every entry of a BRIMVAULT_DRIVES value ("C=/srv/c;\\server\share=/mnt/share") is a drive
/// letter or share, "=", and the absolute path of a folder that exists. Empty entries are
/// skipped.
void check_drive_mappings(std::string_view value);

/// `file`, given to `option`, can be written: its folder exists and takes files, and it is not
/// itself a folder.
void check_output_file(const std::string& option, const std::filesystem::path& file);

/// The folder of the output name `name` given to `option` (the name itself when `is_folder`)
/// exists as a folder, or can be made: the nearest part of it that exists is a folder that takes
/// files. With `must_exist`, the folder must be there already.
void check_output_folder(const std::string& option, const std::string& name, bool is_folder,
                         bool must_exist = false);

}  // namespace brimvault::worker
