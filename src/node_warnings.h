// The node's warnings: one general warning text and two flags about forks
// of large work, written by validation, the clock-offset check and the
// indexes, read by the window (all warnings) and RPC (the latest one).
// This unit only stores and collects; deciding when a warning holds is the
// writers' business. Nothing is persisted.
//
// Thread safety: every operation takes the one warnings mutex for its whole
// duration and calls nothing under it but the translation hook, so it may
// be called from any thread, with any other lock of the node held.
#ifndef TARNVALE_NODE_WARNINGS_H
#define TARNVALE_NODE_WARNINGS_H

#include <util/translation.h>

// Validation has seen an invalid chain with clearly more work than ours.
void SetLargeWorkInvalidChainFlag(bool flag);
// Validation has seen a valid fork of large work.
void SetLargeWorkForkFlag(bool flag);
bool LargeWorkForkFlag();
// Replaces the general warning; an empty text removes it.
void SetGeneralWarning(const bilingual_str& warning);

// verbose: every active warning joined by "<hr />" (for the window);
// otherwise only the last one collected (for RPC), or an empty text. At
// most one of the two fork texts is collected, the fork text first.
bilingual_str CollectWarnings(bool verbose);

#endif  // TARNVALE_NODE_WARNINGS_H
