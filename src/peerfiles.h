// The node's three small files about its peers ("peers.dat", "banlist.dat",
// "anchors.dat") share one frame and one safe write.
//
// Frame, byte for byte: the active network's 4-byte message start, the
// payload, then the 32-byte double SHA-256 of both. Everything after the
// checksum is ignored. Files are disk streams of version 210300, without the
// BIP 155 bit: addresses are in their 16-byte legacy form unless a payload
// sets its own version (the address manager's does).
//
// Safe write: the payload is serialized once, into the file and the checksum
// together; the file is a fresh temporary "<prefix>.<4 hex digits>" beside
// the target, created exclusively (two writers that draw the same suffix
// cannot share a file: the second draws again), committed to disk, renamed
// over the target, and the directory is committed so the rename survives a
// crash. Until the rename the old file is untouched; on any failure the
// temporary file is removed and the old file stays readable.
//
// Errors: every failure is logged as "ERROR: <function>: <what>" and
// returned as false (see the texts at each function); nothing throws except
// ReadAnchorsFile, when an existing file cannot be removed.
//
// Thread safety: no state of their own; callers give either a private copy
// or an object that locks itself while it is serialized.
#ifndef TARNVALE_PEERFILES_H
#define TARNVALE_PEERFILES_H

#include <addrman.h>
#include <chainparams.h>
#include <fs.h>
#include <logging.h>
#include <streams.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

// The stream version of the peer files.
static constexpr int PEER_FILE_VERSION = 210300;
// The most anchors kept across a restart.
static constexpr size_t MAX_BLOCK_RELAY_ONLY_ANCHORS = 2;

// The platform steps of a safe write. The node uses RealPeerFileOps; tests
// put failures in.
struct PeerFileOps {
    // The random suffix of a temporary name.
    std::function<uint16_t()> draw_suffix;
    // Creates the file exclusively, for writing; null (errno set, EEXIST
    // when it exists) on failure.
    std::function<std::FILE*(const fs::path&)> create_exclusive;
    // Flushes the C buffer and the system's buffers to the disk.
    std::function<bool(std::FILE*)> commit;
    // Moves source over target in one step.
    std::function<bool(const fs::path&, const fs::path&)> rename;
    // Commits a directory's entries (the rename) to the disk.
    std::function<bool(const fs::path&)> sync_directory;
};
const PeerFileOps& RealPeerFileOps();

// Writes into a file and a hasher at once.
class HashTeeWriter : public ObjectWriter<HashTeeWriter> {
public:
    HashTeeWriter(CAutoFile& file, HashingWriter& hasher) : m_file(file), m_hasher(hasher) {}
    int GetType() const { return m_file.GetType(); }
    int GetVersion() const { return m_file.GetVersion(); }
    void write(const void* bytes, size_t n) {
        m_file.write(bytes, n);
        m_hasher.write(bytes, n);
    }

private:
    CAutoFile& m_file;
    HashingWriter& m_hasher;
};

// Message start, payload and checksum into an open file.
// Returns: false after "SerializeDB: Serialize or I/O error - <what>".
template <typename Data>
bool SerializeDB(CAutoFile& file, const Data& data) {
    try {
        HashingWriter hasher(file.GetType(), file.GetVersion());
        HashTeeWriter tee(file, hasher);
        tee << ActiveChainParams().MessageStart() << data;
        file << hasher.GetHash();
    } catch (const std::exception& e) {
        return LogErrorReturnFalse("%s: Serialize or I/O error - %s", "SerializeDB", e.what());
    }
    return true;
}

// Checks the message start, reads the payload and checks the checksum.
// Returns: false after "DeserializeDB: Invalid network magic number",
// "...: Checksum mismatch, data corrupted" or "...: Deserialize or I/O error
// - <what>"; data may then hold part of the file.
template <typename Data>
bool DeserializeDB(CAutoFile& file, Data& data) {
    try {
        HashingReader<CAutoFile> verifier(file);
        std::array<unsigned char, 4> start;
        verifier >> start;
        if (start != ActiveChainParams().MessageStart()) {
            return LogErrorReturnFalse("%s: Invalid network magic number", "DeserializeDB");
        }
        verifier >> data;
        uint256 checksum;
        file >> checksum;
        if (checksum != verifier.GetHash()) {
            return LogErrorReturnFalse("%s: Checksum mismatch, data corrupted", "DeserializeDB");
        }
    } catch (const std::exception& e) {
        return LogErrorReturnFalse("%s: Deserialize or I/O error - %s", "DeserializeDB", e.what());
    }
    return true;
}

namespace peerfiles_detail {
// Creates a fresh temporary file beside path; its path in tmp.
// Returns: null after "SerializeFileDB: Failed to open file <tmp>".
std::FILE* CreateTemporary(const std::string& prefix, const fs::path& path, fs::path& tmp,
                           const PeerFileOps& ops);
// Commits, closes, renames and syncs; removes the temporary on failure.
bool FinishTemporary(CAutoFile& file, const fs::path& tmp, const fs::path& path,
                     const PeerFileOps& ops);
void RemoveQuietly(const fs::path& p);
}  // namespace peerfiles_detail

// Writes data framed to path through a temporary "<prefix>.xxxx".
// Returns: false after "SerializeFileDB: Failed to open file <tmp>",
// SerializeDB's error, "SerializeFileDB: Failed to flush file <tmp>",
// "SerializeFileDB: Rename-into-place failed" or "SerializeFileDB: Failed to
// sync directory <dir>" (the file is in place, but maybe not durably).
template <typename Data>
bool SerializeFileDB(const std::string& prefix, const fs::path& path, const Data& data,
                     const PeerFileOps& ops = RealPeerFileOps()) {
    fs::path tmp;
    std::FILE* raw = peerfiles_detail::CreateTemporary(prefix, path, tmp, ops);
    if (!raw) return false;
    CAutoFile file(raw, SERIALIZE_TYPE_DISK, PEER_FILE_VERSION);
    if (!SerializeDB(file, data)) {
        file.Close();
        peerfiles_detail::RemoveQuietly(tmp);
        return false;
    }
    return peerfiles_detail::FinishTemporary(file, tmp, path, ops);
}

// Reads a framed file into data. Never removes or renames it.
// Returns: false after "DeserializeFileDB: Failed to open file <path>" or
// DeserializeDB's error.
template <typename Data>
bool DeserializeFileDB(const fs::path& path, Data& data) {
    CAutoFile file(fsbridge::OpenFile(path, "rb"), SERIALIZE_TYPE_DISK, PEER_FILE_VERSION);
    if (file.IsNull()) {
        return LogErrorReturnFalse("%s: Failed to open file %s", "DeserializeFileDB", path);
    }
    // A full "peers.dat" is megabytes read a few bytes at a time: large
    // reads from the system keep that cheap.
    std::setvbuf(file.Get(), nullptr, _IOFBF, 1 << 20);
    return DeserializeDB(file, data);
}

// "peers.dat" in a directory (the data directory with the network's
// subdirectory).
class PeersFile {
public:
    explicit PeersFile(const fs::path& directory) : m_path(directory / "peers.dat") {}

    const fs::path& Path() const { return m_path; }
    bool Write(const CAddrMan& addrman, const PeerFileOps& ops = RealPeerFileOps()) const;
    // On any failure the manager is left empty.
    bool Read(CAddrMan& addrman) const;
    // A frame without checksum from memory; on failure the manager is left
    // empty.
    static bool ReadFromStream(CAddrMan& addrman, CDataStream& stream);

private:
    fs::path m_path;
};

// Writes "anchors.dat": at most MAX_BLOCK_RELAY_ONLY_ANCHORS IPv4 or IPv6
// records (others have no place in its 16-byte address form and are left
// out), timed by a "DumpAnchors" log line.
void DumpAnchors(const fs::path& path, const std::vector<PeerAddressRecord>& anchors,
                 const PeerFileOps& ops = RealPeerFileOps());
// Reads "anchors.dat" and removes it (anchors serve one start only): the
// first MAX_BLOCK_RELAY_ONLY_ANCHORS valid IPv4 or IPv6 records; none when
// the file is missing or damaged.
// Throws: fs::filesystem_error when an existing file cannot be removed.
std::vector<PeerAddressRecord> ReadAnchorsFile(const fs::path& path);

#endif  // TARNVALE_PEERFILES_H
