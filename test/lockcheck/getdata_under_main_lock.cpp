// A peer's getdata queue is reached with no other lock held. Queueing an
// item with the main lock held, as a handler once did while the serving
// path held the queue's lock and took the main lock, is refused.
// expect: cannot call function 'QueueGetData' while mutex 'cs_main' is held
#include <net_processing.h>

void QueueUnderTheMainLock(Peer& peer, const CInv& inv) {
    LOCK(cs_main);
    peer.QueueGetData({&inv, 1});
}
