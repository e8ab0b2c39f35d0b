// Ports on 127.0.0.1 for tests that start a server of their own or need an address where
// nothing listens.
#pragma once

namespace orvalo::testing {

// A port on 127.0.0.1 that was free a moment ago (bound to port 0, then released); 0 when
// no socket could be bound.
int FreeLoopbackPort();

}  // namespace orvalo::testing
