// The process-wide chain state (the chain manager, the block storage and
// the block-tree database, the data directory, the validation signals'
// scheduler) kept between uses by one long-lived owner, as a benchmark
// keeps a prepared chain through the runs the library makes of it (the
// bench runner ends the owner after each benchmark). One owner at a time:
// HeldChainState<T>() returns the current owner when it is a T, else ends
// it and makes a T; a RegtestFixture ends the current owner before it takes
// the state. An owner's constructor sets the state up and its destructor
// leaves it as it found it (nothing attached, no chainstate, no forced data
// directory).
//
// Thread safety: call from one thread, as the fixtures are used.
#ifndef TARNVALE_TEST_LIB_HELD_CHAIN_STATE_H
#define TARNVALE_TEST_LIB_HELD_CHAIN_STATE_H

#include <memory>

namespace testlib {

class ChainStateOwner {
public:
    virtual ~ChainStateOwner() = default;
};

inline std::unique_ptr<ChainStateOwner>& CurrentChainStateOwner() {
    static std::unique_ptr<ChainStateOwner> owner;
    return owner;
}

// Ends the current owner, if any.
inline void ReleaseChainState() { CurrentChainStateOwner().reset(); }

template <class T>
T& HeldChainState() {
    std::unique_ptr<ChainStateOwner>& current = CurrentChainStateOwner();
    if (T* held = dynamic_cast<T*>(current.get())) return *held;
    current.reset();
    auto made = std::make_unique<T>();
    T& ref = *made;
    current = std::move(made);
    return ref;
}

}  // namespace testlib

#endif  // TARNVALE_TEST_LIB_HELD_CHAIN_STATE_H
