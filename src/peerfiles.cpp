/*
 * Writes and reads the peer files: a write goes from CreateTemporary through the framed payload to
 * FinishTemporary, which puts the file in place. The platform steps come in through PeerFileOps,
 * so the same path runs with real or substituted operations. Readers treat data from a failed read
 * as unusable and clear it before returning.
 */
#include <fcntl.h>
#include <peerfiles.h>
#include <random.h>
#include <tinyformat.h>
#include <unistd.h>
#include <util/files.h>

#include <cerrno>
#include <chrono>

namespace {

uint16_t DrawSuffix() {
    unsigned char bytes[2];
    GetRandomBytes(bytes, 2);
    // Low byte first: bytes 0x34, 0x12 give 0x1234.
    return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
}

std::FILE* CreateExclusive(const fs::path& p) {
    // O_EXCL makes an existing name fail with EEXIST, the one error on which CreateTemporary draws
    // again.
    const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    std::FILE* file = fdopen(fd, "wb");
    if (!file) {
        // close and unlink may overwrite errno, which CreateTemporary reads to choose between
        // retrying and giving up.
        const int saved = errno;
        close(fd);
        unlink(p.c_str());
        errno = saved;
    }
    return file;
}

// Attempts at a temporary name before giving up: each clash with another
// writer's file costs one more draw.
constexpr int TEMPORARY_NAME_ATTEMPTS = 16;

bool IsUsableAnchor(const CService& addr) {
    return (addr.IsIPv4Network() || addr.IsIPv6Network()) && addr.IsValidAddress();
}

}  // namespace

const PeerFileOps& RealPeerFileOps() {
    // Built on the first call and kept until exit, so the reference stays valid as a default
    // argument.
    static const PeerFileOps ops{DrawSuffix, CreateExclusive, FileCommit, RenameReplacing,
                                 SyncDirectory};
    return ops;
}

namespace peerfiles_detail {

void RemoveQuietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

std::FILE* CreateTemporary(const std::string& prefix, const fs::path& path, fs::path& tmp,
                           const PeerFileOps& ops) {
    const fs::path directory = path.parent_path();
    for (int attempt = 0; attempt < TEMPORARY_NAME_ATTEMPTS; ++attempt) {
        // Padded to four digits: suffix 0x2a with prefix "peers" gives "peers.002a".
        tmp = directory / StringFormat("%s.%04x", prefix, ops.draw_suffix());
        // Cleared so that a stale EEXIST cannot cause a retry when an operation fails without
        // setting errno.
        errno = 0;
        if (std::FILE* file = ops.create_exclusive(tmp)) return file;
        // Another name would not cure other errors, such as a missing directory.
        if (errno != EEXIST) break;
    }
    LogErrorReturnFalse("%s: Failed to open file %s", "SerializeFileDB", tmp);
    return nullptr;
}

bool FinishTemporary(CAutoFile& file, const fs::path& tmp, const fs::path& path,
                     const PeerFileOps& ops) {
    // The contents must reach the disk before the rename; otherwise a crash could leave the target
    // name on an incomplete file.
    if (!ops.commit(file.Get())) {
        file.Close();
        RemoveQuietly(tmp);
        return LogErrorReturnFalse("%s: Failed to flush file %s", "SerializeFileDB", tmp);
    }
    file.Close();
    if (!ops.rename(tmp, path)) {
        RemoveQuietly(tmp);
        return LogErrorReturnFalse("%s: Rename-into-place failed", "SerializeFileDB");
    }
    // The temporary name is already gone here, so there is nothing to remove: false now means the
    // new file is in place but may not survive a crash.
    if (!ops.sync_directory(path.parent_path())) {
        return LogErrorReturnFalse("%s: Failed to sync directory %s", "SerializeFileDB",
                                   path.parent_path());
    }
    return true;
}

}  // namespace peerfiles_detail

bool PeersFile::Write(const CAddrMan& addrman, const PeerFileOps& ops) const {
    return SerializeFileDB("peers", m_path, addrman, ops);
}

bool PeersFile::Read(CAddrMan& addrman) const {
    if (DeserializeFileDB(m_path, addrman)) return true;
    // A payload read before a bad checksum must not stay.
    addrman.ResetTables();
    return false;
}

bool PeersFile::ReadFromStream(CAddrMan& addrman, CDataStream& stream) {
    bool ok = false;
    try {
        std::array<unsigned char, 4> start;
        stream >> start;
        if (start != ActiveChainParams().MessageStart()) {
            LogErrorReturnFalse("%s: Invalid network magic number", "DeserializeDB");
        } else {
            stream >> addrman;
            // Reached only after the whole payload is read; a wrong message start or an exception
            // leaves it false, and the tables are reset below.
            ok = true;
        }
    } catch (const std::exception& e) {
        LogErrorReturnFalse("%s: Deserialize or I/O error - %s", "DeserializeDB", e.what());
    }
    if (!ok) addrman.ResetTables();
    return ok;
}

void DumpAnchors(const fs::path& path, const std::vector<PeerAddressRecord>& anchors,
                 const PeerFileOps& ops) {
    std::vector<PeerAddressRecord> kept;
    for (const PeerAddressRecord& a : anchors) {
        // Unusable records take no slot: of one Tor and three valid IPv4 records, in that order,
        // the first two IPv4 ones are kept.
        if (kept.size() < MAX_BLOCK_RELAY_ONLY_ANCHORS && IsUsableAnchor(a)) kept.push_back(a);
    }
    LogTimer<std::chrono::seconds> timer(
        "DumpAnchors",
        StringFormat("Flush %d outbound block-relay-only peer addresses to anchors.dat",
                     kept.size()));
    (void)SerializeFileDB("anchors", path, kept, ops);
}

std::vector<PeerAddressRecord> ReadAnchorsFile(const fs::path& path) {
    std::vector<PeerAddressRecord> read;
    if (DeserializeFileDB(path, read)) {
        LogPrintf("Loaded %i addresses from %s\n", read.size(), fs::PathToString(path.filename()));
    } else {
        // The reader's line says what failed, not in which file (a missing
        // file's line names it).
        if (fs::exists(path)) {
            LogPrintf("Ignoring damaged %s: no anchors are tried\n", fs::PathToString(path));
        }
        // The checksum is compared after the payload, so a damaged file may already have filled
        // the vector.
        read.clear();
    }
    // Runs after failed reads too, so a damaged file is not met again at the next start; removing
    // a missing file is no error.
    fs::remove(path);
    std::vector<PeerAddressRecord> anchors;
    for (const PeerAddressRecord& a : read) {
        // The limit is applied again because the file's own record count is not bound by it.
        if (anchors.size() < MAX_BLOCK_RELAY_ONLY_ANCHORS && IsUsableAnchor(a))
            anchors.push_back(a);
    }
    return anchors;
}
