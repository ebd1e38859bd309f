// The check of the last blocks of the active chain against what is stored
// (start-up's "-checkblocks" / "-checklevel" and the "verifychain" command).
//
// Levels, each with the ones below it: 0 reads every block, 1 runs the
// context-free block checks, 2 reads the undo data, 3 disconnects the
// blocks from a throw-away cache over the given view (while that cache and
// the active coins cache together stay within the active cache's size
// limit; older blocks are then checked at level 2 only), 4 connects again
// the blocks level 3 disconnected. Nothing reaches the view: the cache is
// dropped at the end.
//
// Progress: "Verifying blocks..." on the user-interface signal hub for the
// object's lifetime, and marks "[0%]...", "[n%]..." (once per tenth
// entered) and "[DONE]." continuing one log line.
//
// Errors: the first problem is logged ("ERROR: VerifyDB(): ...") and
// reported by false, with a finding that says where it lies; nothing is
// repaired. A shutdown request ends the run early with true, so an
// interrupted check never reads as corruption.
//
// Thread safety: VerifyDB takes the main lock (recursive) for the whole
// run; callers may hold it already.
#ifndef TARNVALE_BLOCK_VERIFY_H
#define TARNVALE_BLOCK_VERIFY_H

#include <string>

class CChainParams;
class CCoinsView;

class BlockVerifier {
public:
    // Where the problem a failed run found lies.
    enum class Store {
        // Nothing found (or not run).
        None,
        // A block that does not read or does not pass its checks: the
        // block files (rebuilt by reading them again).
        BlockFiles,
        // Undo data that does not read or does not undo its block, or coins
        // that do not match the blocks: what a chain-state rebuild writes
        // again from the blocks.
        ChainState,
    };
    struct Finding {
        Store store{Store::None};
        // What was found where, for the user: "the undo data of block 540
        // in rev00000.dat does not read"; empty with Store::None.
        std::string what;
    };

    BlockVerifier();
    ~BlockVerifier();
    BlockVerifier(const BlockVerifier&) = delete;
    BlockVerifier& operator=(const BlockVerifier&) = delete;

    // Checks the last `check_depth` blocks (0, negative or more than the
    // chain height: all but the genesis block) at `check_level` (clamped to
    // 0 ... 4) against `view`. A chain of at most the genesis block passes
    // at once. Returns: whether no problem was found.
    bool VerifyDB(const CChainParams& chainparams, CCoinsView& view, int check_level,
                  int check_depth);
    // The problem the last VerifyDB found (Store::None after a pass).
    const Finding& LastFinding() const { return m_finding; }

private:
    Finding m_finding;
};

#endif  // TARNVALE_BLOCK_VERIFY_H
