// The transaction request tracker under any sequence of operations: every
// invariant holds after each, and the time invariants after each collect.
#include <txrequest.h>

#include <cstdint>
#include <vector>

// Each step takes three bytes: the operation, the peer, and one byte that serves as both hash and
// time change. One or two bytes left at the end are ignored. Eight peers and sixteen hashes let
// steps often meet the same announcement.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TxAnnouncementTracker tracker(true);
    int64_t now = 1000;
    std::vector<std::pair<int64_t, GenericTxId>> expired;
    for (size_t i = 0; i + 2 < size; i += 3) {
        const uint8_t op = data[i];
        const int64_t peer = data[i + 1] % 8;
        uint256 hash;
        hash.data()[0] = data[i + 2] % 16;
        // Read as signed, so 0xFF gives hash byte 15 and a change of -1.
        const int64_t delta = static_cast<int8_t>(data[i + 2]);
        switch (op % 8) {
            case 0:
            case 1:
                // The low three bits chose the operation, so these flags come from higher bits and
                // vary independently of it.
                tracker.AddAnnouncement(peer, {(op & 0x10) != 0, hash}, (op & 0x20) != 0,
                                        now + delta);
                break;
            case 2:
                // The shifted byte is 0 to 31, so the expiry lies 1 to 32 after now.
                tracker.MarkRequested(peer, hash, now + 1 + (op >> 3));
                break;
            case 3:
                tracker.MarkResponded(peer, hash);
                break;
            case 4:
                tracker.DropPeer(peer);
                break;
            case 5:
                tracker.DropTxHash(hash);
                break;
            default:
                now += delta;  // also backwards
                for (const GenericTxId& id : tracker.CollectRequestable(peer, now, &expired)) {
                    // One bit decides for the whole batch; a later step can move the clock past
                    // this expiry.
                    if (op & 0x40) tracker.MarkRequested(peer, id.hash, now + 10);
                }
                tracker.CheckTimes(now);
                break;
        }
        tracker.CheckConsistency();
    }
    return 0;
}
