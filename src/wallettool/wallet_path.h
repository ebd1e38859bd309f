// Where the offline wallet tool's "-wallet=<name>" points. An absolute path
// is used as it is given; the empty name is the wallet directory's own
// wallet (its "wallet.dat"), as the node names it; any other name is a
// wallet in the wallet directory, and may not leave it: no ".." step, and
// no link that leads out of it. So a path outside the wallet directory is used only when it is
// given as one.
//
// Thread safety: reads the file system only. Errors: false with a message.
#ifndef TARNVALE_WALLETTOOL_WALLET_PATH_H
#define TARNVALE_WALLETTOOL_WALLET_PATH_H

#include <fs.h>

#include <string>

// The wallet path of `name` against the wallet directory `wallet_dir` (which
// ResolveWalletDirectory gives; empty when -walletdir names no directory).
// Returns: false with `error` for a name holding a NUL character or a
// part that begins with the staging prefix (util/staging.h), a relative
// name without a wallet directory, and a relative name that leaves the
// wallet directory or is the directory itself (".").
[[nodiscard]] bool ResolveToolWalletPath(const std::string& name, const fs::path& wallet_dir,
                                         fs::path& path, std::string& error);

#endif  // TARNVALE_WALLETTOOL_WALLET_PATH_H
