// The build stamp the module answers the worker's greeting with.
// Errors: none.
#pragma once

#include <string>

namespace brimvault {

/// The build's date and time as "Mmm dd yyyy hh:mm:ss R", the day padded with a blank.
std::string build_stamp();

}  // namespace brimvault
