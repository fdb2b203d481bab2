// What the Slurm tests share: client commands run for their output, the job script that
// docs/farms.md gives, a scene whose frames take a set time, and the check of a job's images.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace brimvault::e2e::slurm {

/// Polls `done` every 50 ms for at most `limit`; returns whether it turned true.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit);

/// Runs `command` with the shell; returns its stdout.
std::string shell_output(const std::string& command);

/// `text` as one word for the shell.
std::string shell_word(const std::string& text);
std::string shell_word(const std::filesystem::path& path);

/// The job script of the `section` ("## Slurm" ...) of docs/farms.md: its first ```bash block
/// that starts with "#!/bin/bash", as written there.
std::string doc_script(const std::string& section);

/// A scene of 32x24 frames written to C:\out\beauty####.png; rendering each of the frames
/// `first` to `last` takes `delay_ms` more.
std::string scene_text(int first, int last, int delay_ms);

/// What is wrong with the images of frames `first` to `last` in `out`: a frame missing, empty
/// or not readable as a 32x24 image, or any other file in the folder. Empty when all is well.
std::vector<std::string> output_problems(const std::filesystem::path& out, int first, int last);

/// The name of frame `frame`'s image.
std::string frame_file(int frame);

}  // namespace brimvault::e2e::slurm
