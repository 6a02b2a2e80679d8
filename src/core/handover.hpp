// Listening sockets handed from a running server to its successor on reload.
//
// startSuccessor keeps this process's listening sockets open in the child and
// names them in its environment; the successor accepts from those very
// sockets, so that a connection the kernel has queued on them when the
// predecessor closes its descriptors waits for the successor instead of
// being reset.
#pragma once

#include <vector>

namespace torvane {

// The listening sockets on `port` that the server which started this process
// handed over, each given out once (and kept from any later child); none
// when this process was not started that way. retirePredecessor closes those
// that no listener took.
std::vector<int> takeHandedOverListeners(unsigned port);

}  // namespace torvane
