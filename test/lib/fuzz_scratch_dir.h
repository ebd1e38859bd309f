// The scratch directory of a fuzz target's process: made on first use under
// the system temporary directory and removed, with everything in it, when
// the process exits normally (a crashing run leaves it, for its inputs).
#ifndef TARNVALE_TEST_LIB_FUZZ_SCRATCH_DIR_H
#define TARNVALE_TEST_LIB_FUZZ_SCRATCH_DIR_H

#include <fs.h>
#include <util/scratch_dir.h>

#include <system_error>

namespace testlib {

inline const fs::path& FuzzScratchDir() {
    static const ScratchDir dir;
    return dir.Path();
}

// The scratch directory's `name`, emptied (or made) for the next input.
inline fs::path FreshFuzzDir(const char* name) {
    const fs::path dir = FuzzScratchDir() / name;
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
    return dir;
}

}  // namespace testlib

#endif  // TARNVALE_TEST_LIB_FUZZ_SCRATCH_DIR_H
