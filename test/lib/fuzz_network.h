// Fuzz targets whose inputs need a selected network (message starts,
// address texts) select the main one (or regtest) once per process.
#ifndef TARNVALE_TEST_LIB_FUZZ_NETWORK_H
#define TARNVALE_TEST_LIB_FUZZ_NETWORK_H

#include <chainparams.h>

namespace testlib {

inline void SelectMainNetworkOnce() {
    static const bool selected = [] {
        SelectNetwork("main");
        return true;
    }();
    (void)selected;
}

// The same for targets that run a regtest chain.
inline void SelectRegtestNetworkOnce() {
    static const bool selected = [] {
        SelectNetwork("regtest");
        return true;
    }();
    (void)selected;
}

}  // namespace testlib

#endif  // TARNVALE_TEST_LIB_FUZZ_NETWORK_H
