// Blocks in hex as submitblock and block proposals take them: the network
// serialization with witness and extension-block data. For the node
// layer's tests and benchmarks (it uses the peer protocol's version).
#ifndef TARNVALE_TEST_LIB_BLOCK_HEX_H
#define TARNVALE_TEST_LIB_BLOCK_HEX_H

#include <primitives/block.h>
#include <protocol.h>
#include <serialize.h>
#include <streams.h>
#include <util/strencodings.h>

#include <span>
#include <string>

namespace testlib {

inline std::string BlockHex(const CBlock& block) {
    CDataStream stream(SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
    stream << block;
    return BytesToHex(std::span<const unsigned char>(
        reinterpret_cast<const unsigned char*>(stream.data()), stream.size()));
}

}  // namespace testlib

#endif  // TARNVALE_TEST_LIB_BLOCK_HEX_H
