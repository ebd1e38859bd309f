// The scratch directory of a fuzz target's process: made on first use under
// the system temporary directory and removed, with everything in it, when
// the process exits normally (a crashing run leaves it, for its inputs).
#ifndef TARNVALE_TEST_LIB_FUZZ_SCRATCH_DIR_H
#define TARNVALE_TEST_LIB_FUZZ_SCRATCH_DIR_H

#include <fs.h>
#include <util/scratch_dir.h>

namespace testlib {

inline const fs::path& FuzzScratchDir() {
    static const ScratchDir dir;
    return dir.Path();
}

}  // namespace testlib

#endif  // TARNVALE_TEST_LIB_FUZZ_SCRATCH_DIR_H
