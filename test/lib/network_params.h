// A network's full parameter set built without selecting it, for tests and
// benchmarks that compare networks; regtest may take "-vbparams".
#ifndef TARNVALE_TEST_LIB_NETWORK_PARAMS_H
#define TARNVALE_TEST_LIB_NETWORK_PARAMS_H

#include <chainparams.h>
#include <util/system.h>

#include <memory>
#include <string>

namespace testlib {

inline std::unique_ptr<const CChainParams> NetworkParams(const std::string& network,
                                                         const std::string& vbparams = "") {
    ArgsManager args;
    if (!vbparams.empty()) args.ForceOption("-vbparams", vbparams);
    return CreateChainParams(args, network);
}

}  // namespace testlib

#endif  // TARNVALE_TEST_LIB_NETWORK_PARAMS_H
