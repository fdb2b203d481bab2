#include "daemon/build_stamp.h"

namespace brimvault {

// The compiler's own date and time of this translation unit are the stamp, so the worker sees
// which build it talks to.
std::string build_stamp() {
  return std::string(__DATE__) + " " + __TIME__ + " R";
}

}  // namespace brimvault
