/*
 * Keeps one warning text and two flags behind a single mutex. Each setter overwrites its value,
 * and CollectWarnings builds its result from all three under one lock, so the result reflects a
 * single moment. No result is cached, so a cleared text or flag is gone from the next call.
 */
#include <deploymentstatus.h>
#include <node_warnings.h>
#include <sync.h>

#include <vector>

namespace {

// Set under the main lock by the fork and invalid-chain checks.
Mutex g_warnings_mutex ACQUIRED_AFTER(cs_main);
bilingual_str g_general_warning GUARDED_BY(g_warnings_mutex);
bool g_large_work_fork_found GUARDED_BY(g_warnings_mutex) = false;
bool g_large_work_invalid_chain_found GUARDED_BY(g_warnings_mutex) = false;

}  // namespace

// The mutex is not recursive: a caller already holding it would deadlock, which the annotation
// lets the compiler check.
void SetLargeWorkInvalidChainFlag(bool flag) REQUIRES(!g_warnings_mutex) {
    LOCK(g_warnings_mutex);
    g_large_work_invalid_chain_found = flag;
}

void SetLargeWorkForkFlag(bool flag) REQUIRES(!g_warnings_mutex) {
    LOCK(g_warnings_mutex);
    g_large_work_fork_found = flag;
}

bool LargeWorkForkFlag() REQUIRES(!g_warnings_mutex) {
    LOCK(g_warnings_mutex);
    return g_large_work_fork_found;
}

void SetGeneralWarning(const bilingual_str& warning) REQUIRES(!g_warnings_mutex) {
    LOCK(g_warnings_mutex);
    g_general_warning = warning;
}

bilingual_str CollectWarnings(bool verbose) REQUIRES(!g_warnings_mutex) {
    LOCK(g_warnings_mutex);
    // Each later match overwrites this, so the last one wins: with a general text and the fork
    // flag both set, the short form is the fork text alone.
    bilingual_str concise;
    std::vector<bilingual_str> all;

    if (!g_general_warning.empty()) {
        concise = g_general_warning;
        all.push_back(concise);
    }
    if (g_large_work_fork_found) {
        concise =
            _("Warning: The network does not appear to fully agree! Some miners appear to "
              "be experiencing issues.");
        all.push_back(concise);
    } else if (g_large_work_invalid_chain_found) {
        concise =
            _("Warning: We do not appear to fully agree with our peers! You may need to "
              "upgrade, or other nodes may need to upgrade.");
        all.push_back(concise);
    }

    if (verbose) return JoinStrings(all, bilingual_str{"<hr />", "<hr />"});
    return concise;
}
