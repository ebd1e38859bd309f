// What the node interface hands its caller about the node: for now the tip
// record the main initialisation fills in.

#ifndef TARNVALE_INTERFACES_NODE_H
#define TARNVALE_INTERFACES_NODE_H

#include <cstdint>

namespace interfaces {

// The active tip and the best header at the end of start-up. The caller
// creates it; the main initialisation writes it only when it succeeds, and
// leaves the header fields as they were when no header is known.
struct BlockAndHeaderTipInfo {
    int32_t tip_height{-1};
    int64_t tip_time{0};
    int32_t best_header_height{-1};
    int64_t best_header_time{0};
    double tip_verification_progress{0.0};
};

}  // namespace interfaces

#endif  // TARNVALE_INTERFACES_NODE_H
