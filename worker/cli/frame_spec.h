// Frame lists as farms write them: "1-100", "1-100x5", "1,3,7-9", negative frames.
// Errors: parse_frames throws std::invalid_argument with a message that quotes the bad part.
#pragma once

#include <string_view>
#include <vector>

namespace brimvault::worker {

/// Returns the frames of `spec` in the order written, each frame once (a frame named again is
/// dropped). Items are comma-separated: N, A-B (A <= B), or A-B xS / A-BxS with a step S >= 1;
/// any number may be negative ("-5--1"). Throws std::invalid_argument for an empty spec, an
/// item that does not parse, a range that runs backwards, a zero step or more than 1000000
/// frames named in all (a frame named again counts again).
std::vector<int> parse_frames(std::string_view spec);

}  // namespace brimvault::worker
