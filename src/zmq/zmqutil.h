// The one log line for a failed ZeroMQ call.
//
// Thread safety: any thread; it reads errno, so call it right after the
// failed call, before anything else can change errno.

#ifndef TARNVALE_ZMQ_ZMQUTIL_H
#define TARNVALE_ZMQ_ZMQUTIL_H

#include <string>

// Under the "zmq" category: "zmq: Error: <message>, errno=<zmq_strerror>".
void LogZmqError(const std::string& message);

#endif  // TARNVALE_ZMQ_ZMQUTIL_H
