// Peer files built independently of their writer.
#ifndef TARNVALE_TEST_NET_PEER_FILE_UTIL_H
#define TARNVALE_TEST_NET_PEER_FILE_UTIL_H

#include <hash.h>
#include <lib/file_bytes.h>
#include <lib/hex.h>

#include <cstdint>
#include <vector>

// The payload framed: a message start (the main network's by default), the
// payload, and the double SHA-256 of both.
inline std::vector<uint8_t> FramedPeerFile(const std::vector<uint8_t>& payload,
                                           const char* magic = "fec9b2da") {
    std::vector<uint8_t> bytes = testlib::FromHex(magic);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    std::vector<uint8_t> checksum(32);
    Hash256Hasher().Write(bytes).Finish(checksum);
    bytes.insert(bytes.end(), checksum.begin(), checksum.end());
    return bytes;
}

#endif  // TARNVALE_TEST_NET_PEER_FILE_UTIL_H
