// The ZeroMQ publishers' option defaults.
//
// Thread safety: constants only.

#ifndef TARNVALE_ZMQ_ZMQABSTRACTNOTIFIER_H
#define TARNVALE_ZMQ_ZMQABSTRACTNOTIFIER_H

// "-zmqpub<topic>hwm": the outbound message high-water mark of a publisher.
static constexpr int DEFAULT_ZMQ_SNDHWM = 1000;

#endif  // TARNVALE_ZMQ_ZMQABSTRACTNOTIFIER_H
