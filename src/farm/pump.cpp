/*
 * Empties the calling thread's message queue, including messages posted while an earlier one is
 * being dispatched.
 */
#include "farm/pump.h"

#include "platform/message_queue.h"

namespace brimvault {

void pump_window_messages() {
  platform::WindowMessage message;
  while (platform::peek_message(message)) {
    platform::translate_message(message);
    platform::dispatch_message(message);
  }
}

}  // namespace brimvault
