// The stalls of the scripted faults: a wait that ends early once the server
// stops, so that stopping never waits out a long stall. Thread-safe.
#pragma once

namespace testserver {

// Waits ms milliseconds; false when the wait ended because the server stops.
bool Stall(int ms);

// Ends every stall in progress and every later one at once.
void StopStalls();

}  // namespace testserver
