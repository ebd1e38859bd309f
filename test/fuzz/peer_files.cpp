// The three peer-file readers on any bytes: "peers.dat" (from a file and
// from memory), "banlist.dat" and "anchors.dat". A file that reads leaves a
// consistent result that writes and reads back the same; one that does not
// leaves nothing behind.
#include <addrman.h>
#include <banman.h>
#include <chainparams.h>
#include <lib/fuzz_network.h>
#include <peerfiles.h>

#include <cassert>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

// A CAutoFile over a copy of the bytes, framed with the main network's
// message start when frame is set.
CAutoFile MemoryFile(std::vector<uint8_t>& buffer) {
    std::FILE* f = buffer.empty() ? std::fopen("/dev/null", "rb")
                                  : fmemopen(buffer.data(), buffer.size(), "rb");
    return CAutoFile(f, SERIALIZE_TYPE_DISK, PEER_FILE_VERSION);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    testlib::SelectMainNetworkOnce();
    if (size == 0) return 0;
    // The first byte decides whether the right message start goes first.
    std::vector<uint8_t> bytes;
    if (data[0] & 1) {
        const auto& start = ActiveChainParams().MessageStart();
        bytes.assign(start.begin(), start.end());
    }
    bytes.insert(bytes.end(), data + 1, data + size);

    {
        CAddrMan addrman(true, [] { return int64_t{1700000000}; });
        if (data[0] & 2)
            addrman.SetAsmap({false, false, false, false, false, false, false, false,
                              false, false, false, false, false, false, false, false,
                              false, false, false, false, false, false, false, false});
        std::vector<uint8_t> copy = bytes;
        CDataStream s(copy, SERIALIZE_TYPE_DISK, PEER_FILE_VERSION);
        if (PeersFile::ReadFromStream(addrman, s)) {
            assert(addrman.CheckConsistency() == 0);
            CDataStream out(SERIALIZE_TYPE_DISK, PEER_FILE_VERSION);
            addrman.WriteToStream(out);
            const std::vector<uint8_t> written(out.begin(), out.end());
            CAddrMan again(true, [] { return int64_t{1700000000}; });
            again.SetAsmap(addrman.Asmap());
            again.ReadFromStream(out);
            assert(again.NewCount() == addrman.NewCount());
            assert(again.TriedCount() == addrman.TriedCount());
            CDataStream out2(SERIALIZE_TYPE_DISK, PEER_FILE_VERSION);
            again.WriteToStream(out2);
            assert(written == std::vector<uint8_t>(out2.begin(), out2.end()));
            (void)addrman.SelectAddress();
            (void)addrman.CollectAddresses(100, 23);
        } else {
            assert(addrman.EntryCount() == 0);
        }
        CAddrMan from_file(true, [] { return int64_t{1700000000}; });
        std::vector<uint8_t> file_bytes = bytes;
        CAutoFile file = MemoryFile(file_bytes);
        if (!DeserializeDB(file, from_file)) from_file.ResetTables();
        assert(from_file.CheckConsistency() == 0);
    }
    {
        banmap_t bans;
        std::vector<uint8_t> file_bytes = bytes;
        CAutoFile file = MemoryFile(file_bytes);
        if (DeserializeDB(file, bans)) {
            for (const auto& [subnet, entry] : bans) {
                if (subnet.IsValidSubnet()) assert(subnet.IsConsistent());
                (void)subnet.ToText();
            }
        }
    }
    {
        std::vector<PeerAddressRecord> anchors;
        std::vector<uint8_t> file_bytes = bytes;
        CAutoFile file = MemoryFile(file_bytes);
        if (DeserializeDB(file, anchors)) {
            for (const auto& a : anchors) (void)a.ToText();
        }
    }
    return 0;
}
