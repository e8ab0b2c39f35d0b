/*
 * Formats version, commit and build type from GetBuildInfo() as one line.
 */
#include "base/build_info.h"

namespace orvalo {

std::string VersionLine() {
  const BuildInfo& b = GetBuildInfo();
  return "orvalo " + b.version + " (commit " + b.commit + ", " + b.buildType + " build)";
}

}  // namespace orvalo
