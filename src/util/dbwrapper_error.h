// dbwrapper_error: a failure of the node's key-value storage (a LevelDB
// error, or a stored record that is corrupt where the store must be able to
// read it). Thrown by the LevelDB store and by the extension-block tables
// over it, so it sits below both; it carries only its message.

#ifndef TARNVALE_UTIL_DBWRAPPER_ERROR_H
#define TARNVALE_UTIL_DBWRAPPER_ERROR_H

#include <stdexcept>
#include <string>

class dbwrapper_error : public std::runtime_error {
public:
    explicit dbwrapper_error(const std::string& msg) : std::runtime_error(msg) {}
};

#endif  // TARNVALE_UTIL_DBWRAPPER_ERROR_H
