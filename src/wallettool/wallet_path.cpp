#include <tinyformat.h>
#include <util/staging.h>
#include <wallettool/wallet_path.h>

namespace {

// Whether `path` lies inside `dir` once both are made absolute and the
// links of what exists of them are resolved.
bool StaysInside(const fs::path& dir, const fs::path& path) {
    std::error_code ec;
    const fs::path base = fs::weakly_canonical(dir, ec);
    if (ec) return false;
    const fs::path target = fs::weakly_canonical(path, ec);
    if (ec) return false;
    auto t = target.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++t) {
        if (b->empty()) continue;  // a trailing separator
        if (t == target.end() || *b != *t) return false;
    }
    // The wallet directory itself is no wallet name.
    return t != target.end();
}

}  // namespace

bool ResolveToolWalletPath(const std::string& name, const fs::path& wallet_dir, fs::path& path,
                           std::string& error) {
    if (name.find('\0') != std::string::npos) {
        error = "-wallet: a wallet name cannot hold a NUL character";
        return false;
    }
    const fs::path given = fs::PathFromString(name);
    if (HasStagingComponent(given)) {
        error = StringFormat(
            "-wallet=%s: a name or path with a part that begins with \"%s\" is refused: such "
            "entries are the working directories of the wallet tool, which it removes",
            name, STAGING_PREFIX);
        return false;
    }
    if (given.is_absolute()) {
        path = given;
        return true;
    }
    if (wallet_dir.empty()) {
        error =
            StringFormat("-wallet=%s: no wallet directory (-walletdir names no directory)", name);
        return false;
    }
    // The wallet directory's own wallet ("wallet.dat" in it), as the node
    // names it.
    if (name.empty()) {
        path = wallet_dir;
        return true;
    }
    for (const fs::path& part : given) {
        if (part == "..") {
            error = StringFormat(
                "-wallet=%s: a name in the wallet directory %s cannot go up with \"..\"; give an "
                "absolute path for a wallet elsewhere",
                name, fs::PathToString(wallet_dir));
            return false;
        }
    }
    path = wallet_dir / given;
    if (!StaysInside(wallet_dir, path)) {
        error = StringFormat(
            "-wallet=%s: the name leads out of the wallet directory %s; give an absolute path for "
            "a wallet elsewhere",
            name, fs::PathToString(wallet_dir));
        return false;
    }
    return true;
}
