/*
 * Opens the shared log as part of constructing the job record.
 */
#include "job/core/job_state.h"

#include "support/log.h"

namespace brimvault {

JobState::JobState() {
  brimvault_log.open();
}

}  // namespace brimvault
