// Frame lists as farms write them: "1-100", "1-100x5", "1,3,7-9", negative frames.
// Errors: parse_frames throws std::invalid_argument with a message that quotes the bad part.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace brimvault::worker {

/// Returns the frames of `spec` in the order written, each frame once (a frame named again is
/// dropped). Items are comma-separated: N, A-B (A <= B), or A-B xS / A-BxS with a step S >= 1;
/// any number may be negative ("-5--1"). Throws std::invalid_argument for an empty spec, an
/// item that does not parse, a range that runs backwards, a zero step or more than 1000000
/// frames named in all (a frame named again counts again).
std::vector<int> parse_frames(std::string_view spec);

/// One chunk of a frame list cut into chunks of `size` frames (the last one shorter), picked by
/// its 0-based `index`, or as the chunk that holds `frame`; the frames keep their order. Throws
/// std::invalid_argument naming the value: a size below 1, an index below 0 or past the last
/// chunk, a frame not in the list.
std::vector<int> frame_chunk(const std::vector<int>& frames, long long size,
                             std::optional<long long> index, std::optional<int> frame);

}  // namespace brimvault::worker
