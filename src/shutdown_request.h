// The shutdown request: one process-wide flag that any thread sets to ask
// the node to stop, and that long-running work polls so it can end early.
//
// Setting the request wakes nobody; every waiter polls. Once set it stays
// set, except when start-up itself cancels it (after the user agreed to
// rebuild the block database).
//
// A shutdown requested because of a fatal error is also recorded as such,
// so that the program ends with a failure status after its clean shutdown.
//
// Thread safety: all operations are lock-free and sequentially consistent;
// any thread may call them at any time, a signal handler's included.
#ifndef TARNVALE_SHUTDOWN_REQUEST_H
#define TARNVALE_SHUTDOWN_REQUEST_H

void RequestShutdown();
// Requests the shutdown and records that an error made the node stop.
void RequestShutdownAfterError();
// Clears the request and the error record.
void CancelShutdownRequest();
bool IsShutdownPending();
bool ShutdownWasForError();

#endif  // TARNVALE_SHUTDOWN_REQUEST_H
