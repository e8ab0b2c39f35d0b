#include "cmd/launch.h"

namespace orvalo {

// Placeholder until the launch is wired to the services.
Status RunTrainingLaunch(const RunConfig& /*cfg*/) {
  return Fail("training launch is not built yet");
}

}  // namespace orvalo
