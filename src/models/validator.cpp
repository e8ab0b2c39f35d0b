/*
 * Judges a run configuration from its Image and Command alone, reading nothing else.
 */
#include "models/validator.h"

namespace orvalo {

Status ValidateConfig(const RunConfig& cfg) {
  if (cfg.Image == 0) return Fail("image is required");
  if (cfg.Command.empty()) return Fail("command is required");
  return Ok();
}

}  // namespace orvalo
