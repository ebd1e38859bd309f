#include <logging.h>
#include <zmq.h>
#include <zmq/zmqutil.h>

#include <cerrno>

void LogZmqError(const std::string& message) {
    // Read before logging can touch errno.
    const int error = errno;
    LogPrint(LogCategory::ZMQ, "zmq: Error: %s, errno=%s\n", message, zmq_strerror(error));
}
