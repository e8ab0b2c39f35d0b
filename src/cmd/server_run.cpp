#include "cmd/server.h"

namespace orvalo {

// Placeholder until the HTTP service is wired in.
Status RunServer(int /*port*/) { return Fail("the HTTP server is not built yet"); }

}  // namespace orvalo
