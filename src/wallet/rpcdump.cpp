// The wallet's import and export commands: single keys, addresses and
// public keys, the dump file, pruned funds and the abort of a running
// rescan.
#include <chainparams.h>
#include <client_version.h>
#include <core_io.h>
#include <fcntl.h>
#include <interfaces/chain.h>
#include <key_io.h>
#include <lockedpool.h>
#include <merkleblock.h>
#include <outputtype.h>
#include <protocol.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <script/address.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <script/standard.h>
#include <streams.h>
#include <unistd.h>
#include <util/bip32.h>
#include <util/check.h>
#include <util/files.h>
#include <util/strencodings.h>
#include <util/time.h>
#include <util/translation.h>
#include <wallet/descriptor_spkm.h>
#include <wallet/dumpfile.h>
#include <wallet/import_request.h>
#include <wallet/legacy_spkm.h>
#include <wallet/rpcdump.h>
#include <wallet/rpcwallet.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

// One text for a wallet already claimed by another rescan, thrown by ReserveForRescan and by the
// commands that call Acquire themselves, so a caller sees the same refusal whichever import it
// ran.
const std::string RESCANNING_TEXT =
    "Wallet is currently rescanning. Abort existing rescan or wait.";
const std::string PROGRESS_NOTE = "\nNote: Use \"getwalletinfo\" to query the scanning progress.\n";
// A format rather than finished text: its %s takes the noun of the command ("key", "address",
// "pubkey") through StringFormat, so a literal percent sign added here would have to be doubled.
// It ends in a newline because importaddress and the others append further sentences straight
// after it.
const std::string RESCAN_NOTE =
    "\nNote: This call can take over an hour to complete if rescan is true, during that time, "
    "other rpc calls\nmay report that the imported %s exists but related transactions are still "
    "missing, leading to temporarily incorrect/bogus balances and unspent outputs until rescan "
    "completes.\n";

// The thrown value is a UniValue, the type ListImportRequestResult catches to keep a request's own
// code and text. The noreturn mark lets a function with a result, such as ReadImportTimestamp, end
// in a call to Fail without a return statement.
[[noreturn]] void Fail(int code, const std::string& text) { throw MakeRpcErrorObject(code, text); }

// The rescan frame's first steps: none without rescan; else refused on a
// pruned node or while another rescan holds the wallet.
void ReserveForRescan(CWallet& wallet, RescanReservation& reserver, bool rescan) {
    // Without a rescan the pruned check is skipped too, so an import with rescan=false goes
    // through on a pruned node. The reservation then stays unacquired, and the caller has to test
    // the same flag before it passes the reservation to a rescan.
    if (!rescan) return;
    // Tested ahead of Acquire, so that a call refused for pruning has not claimed the wallet in
    // passing.
    if (wallet.chain().HasPrunedBlocks()) {
        Fail(RPC_WALLET_ERROR, "Rescan is disabled when blocks are pruned");
    }
    // The reservation belongs to the caller and has to span both the import and the scan after it.
    // Taken after the import instead, it could be refused because another rescan had started in
    // between, and the new keys would stay in the wallet unscanned.
    if (!reserver.Acquire()) Fail(RPC_WALLET_ERROR, RESCANNING_TEXT);
}

// An argument that is left out or given as JSON null counts as true, the default the help texts
// promise. A value of another JSON type makes get_bool throw, so "false" in quotes is an error and
// not a false.
bool ReadRescanFlag(const UniValue& value) { return value.isNull() || value.get_bool(); }

// Turns the destinations of one public key into the set form that ImportScriptPubKeyList takes;
// two destinations that give the same output collapse into one entry. The scan secret is handed on
// to AllDestinationsForKey, and ImportWatchedPubKey passes the key manager's own.
std::set<ScriptOrStealth> RecipientsForKey(const CPubKey& pubkey, const SecretKey& scan_secret) {
    std::set<ScriptOrStealth> recipients;
    for (const CTxDestination& dest : AllDestinationsForKey(pubkey, scan_secret)) {
        recipients.insert(ScriptOrStealth::FromDestination(dest));
    }
    return recipients;
}

// The time of the wallet's last processed block; -4 when it processed none.
int64_t LastProcessedBlockTime(CWallet& wallet) {
    int64_t block_time = 0;
    // The height is tested first, so that findBlock is not asked about the hash of a wallet that
    // has processed nothing. A hash the chain cannot find ends in the same error, and the initial
    // 0 in block_time is therefore not returned as if it were a real time.
    if (wallet.GetLastBlockHeight() < 0 ||
        !wallet.chain().findBlock(wallet.GetLastBlockHash(),
                                  interfaces::FoundBlock().time(block_time))) {
        Fail(RPC_WALLET_ERROR, "Wallet has not processed any block yet");
    }
    return block_time;
}

// --- writing the dump file ---------------------------------------------

// The dump's path made absolute against the current directory; the empty
// name is the current directory itself (so it exists). A name holding NUL
// would reach the file system cut short, as another path: -8.
std::filesystem::path DumpFilePath(const std::string& name) {
    if (name.find('\0') != std::string::npos)
        Fail(RPC_INVALID_PARAMETER, "Cannot open wallet dump file");
    // The error_code forms are used so that a failure, for example a current directory that has
    // been deleted, becomes the command's -8 error instead of a filesystem_error. The name is read
    // as UTF-8.
    std::error_code ec;
    const std::filesystem::path given = std::filesystem::u8path(name);
    // The name is joined to the current directory but the file itself is not opened or resolved:
    // from /srv/w the name "test" becomes /srv/w/test, and an absolute name is kept as given.
    // dumpwallet reports this same path in its reply.
    std::filesystem::path path =
        given.empty() ? std::filesystem::current_path(ec) : std::filesystem::absolute(given, ec);
    if (ec) Fail(RPC_INVALID_PARAMETER, "Cannot open wallet dump file");
    return path;
}

// A file created for the dump only: nothing may exist at its path. Text is
// gathered in one buffer of wiped memory, allocated once, that is written
// out, checked and wiped whenever it fills: the key texts pass through no
// other memory of the writer's.
class DumpFileWriter {
public:
    // 65536 bytes. The constant serves twice, as the reserved capacity and as the fill mark in
    // Append; were the mark larger than the reservation, the buffer would reallocate while it
    // holds key text.
    static constexpr size_t BUFFER_SIZE = 1 << 16;

    explicit DumpFileWriter(const std::filesystem::path& path) {
        // The outcome is kept instead of thrown, so that dumpwallet can ask Existed() and tell an
        // occupied path from one that cannot be created at all.
        m_open = m_file.Create(path);
        m_buffer.reserve(BUFFER_SIZE);
    }
    // A copy would duplicate gathered key text in memory and leave two writers behind one file.
    DumpFileWriter(const DumpFileWriter&) = delete;
    DumpFileWriter& operator=(const DumpFileWriter&) = delete;

    bool IsOpen() const { return m_open; }
    // Meaningful after a failed creation. EEXIST is the error for a path that is taken, ELOOP the
    // one for a symbolic link that could not be followed; dumpwallet answers both with "already
    // exists".
    bool Existed() const { return m_file.Error() == EEXIST || m_file.Error() == ELOOP; }

    // Never grows the buffer: what does not fit is written out first.
    void Append(std::string_view text) {
        // Long text is cut at the buffer's edge. With 65530 bytes gathered, a text of 20 bytes
        // puts 6 in, which fills the buffer and flushes it, and the other 14 go in on the second
        // pass. A full buffer is flushed at once, so there is room for at least one byte at the
        // start of a pass and the loop ends.
        while (!text.empty()) {
            const size_t room = BUFFER_SIZE - m_buffer.size();
            const size_t part = std::min(room, text.size());
            m_buffer.append(text.data(), part);
            text.remove_prefix(part);
            if (m_buffer.size() == BUFFER_SIZE) Flush();
        }
    }
    // Everything written, synced and closed; else the file is removed.
    bool Finish() {
        // The tail that did not fill the buffer goes out here, and the file stands only once
        // Commit has succeeded. A dump left early by an exception has not been committed.
        Flush();
        return m_file.Commit();
    }

private:
    void Flush() {
        (void)m_file.Write(std::span<const unsigned char>(
            reinterpret_cast<const unsigned char*>(m_buffer.data()), m_buffer.size()));
        // The wipe has to come before clear(): clear sets the size to zero and leaves the bytes
        // where they are, so afterwards there would be no length left to wipe by. The capacity
        // survives the clear, and the next Append reuses the same allocation.
        CleanseMemory(m_buffer.data(), m_buffer.size());
        m_buffer.clear();
    }

    // A failed write is kept in the file's error, and Commit then fails.
    PrivateFile m_file;
    bool m_open{false};
    SecureText m_buffer;
};

// Gives the optional last field of a key line, with its leading space, since it is appended
// directly after the addresses. A stored path that begins with 'x' is written as it stands, ahead
// of the key origin: "x/5" gives " hdkeypath=x/5". Other keys take the path from a known origin.
// Without metadata, or with neither source, the result is empty and the line ends at its
// addresses.
std::string KeyPathField(const KeyMetadataRecord* meta) {
    if (meta == nullptr) return "";
    if (!meta->hdKeypath.empty() && meta->hdKeypath[0] == 'x') {
        return " hdkeypath=" + meta->hdKeypath;
    }
    if (meta->origin_known) return " hdkeypath=" + WriteKeyPath(meta->key_origin.path);
    return "";
}

// Writes the key line of `id`, or nothing when its private key is not held.
// The key's text lives only in wiped memory (SecureText) and the writer's
// buffer.
void WriteDumpKeyLine(DumpFileWriter& file, const CWallet& wallet,
                      const LegacyScriptPubKeyMan& spkm, const KeyId& id, int64_t time,
                      const SecretKey& scan_secret, const uint160& seed_id)
    REQUIRES(wallet.cs_wallet, spkm.cs_KeyStore) {
    spkm.AssertWalletLockHeld(wallet);
    CKey key;
    // The caller holds cs_KeyStore for the whole dump, hence the lookup that does not lock again.
    // The return comes before the first Append, so an id whose private key is not held leaves no
    // half-written line behind.
    if (!spkm.LookupKeyUnderMutex(id, key)) return;
    const CPubKey pubkey = key.DerivePubKey();
    std::string addresses;
    std::string label;
    bool labelled = false;
    // Gathers the destinations of the key that stand in the address book, separated by commas. A
    // line has room for one label, and the last entry found supplies it: with A labelled "a" and
    // then B labelled "b", the line says label=b and addr=A,B.
    for (const CTxDestination& dest : AllDestinationsForKey(pubkey, scan_secret)) {
        const AddressBookEntry* entry = wallet.LookupAddressBookEntry(dest);
        if (entry == nullptr) continue;
        if (!addresses.empty()) addresses += ",";
        addresses += DestinationToAddressText(dest);
        // The fields of a dump line are separated by blanks, so a label has to be escaped before
        // it goes in; a label with a space in it would otherwise spill into the fields after it.
        label = EscapeDumpText(entry->label);
        labelled = true;
    }
    // A key without a metadata record is still dumped: the pointer stays null, the path stays
    // empty, and both the role tests below and KeyPathField cope with that.
    const auto meta_it = spkm.KeyMetadata().find(id);
    const KeyMetadataRecord* meta =
        meta_it == spkm.KeyMetadata().end() ? nullptr : &meta_it->second;
    const std::string path = meta == nullptr ? "" : meta->hdKeypath;
    std::string role;
    // A label takes precedence over the other roles, so a labelled pool key or seed is written
    // with label= and loses its special mark. An unlabelled key gets one of the four marks below
    // and a single address worked out for it, since the address book offered none.
    if (labelled) {
        role = "label=" + label;
    } else {
        // A path beginning with 'x' selects the MWEB address form, as in KeyPathField; other
        // unlabelled keys are shown under the wallet's configured receive type.
        OutputType type =
            !path.empty() && path[0] == 'x' ? OutputType::MWEB : wallet.m_receive_address_type;
        // A stealth address needs a scan secret; without one the key pays
        // its key hash.
        if (type == OutputType::MWEB && scan_secret.IsNull()) type = OutputType::LEGACY;
        addresses =
            DestinationToAddressText(GetDestinationForKeyAndType(pubkey, type, scan_secret));
        // The order of these tests decides for a key that fits more than one. The active seed
        // comes first, so if its path is "s" too it is still written as hdseed=1, and
        // inactivehdseed=1 is left for other keys with that path. A null seed id means there is no
        // HD chain and matches no key. What fits none of the tests is marked as change.
        if (!seed_id.IsNull() && KeyId(seed_id) == id) {
            role = "hdseed=1";
        } else if (spkm.PoolIndexOfKey(id)) {
            role = "reserve=1";
        } else if (path == "s") {
            role = "inactivehdseed=1";
        } else {
            role = "change=1";
        }
    }
    // The key's text goes into the writer on its own, because joining it to the rest would build
    // an ordinary string that holds the key. Together the two calls write a line such as "<key>
    // <time> change=1 # addr=<address> hdkeypath=<path>".
    file.Append(EncodePrivateKeySecureText(key));
    file.Append(" " + FormatIsoDateTime(time) + " " + role + " # addr=" + addresses +
                KeyPathField(meta) + "\n");
}

// One importdescriptors request into the wallet; throws its failure, with
// the warnings gathered before it in `warnings`.
void ImportDescriptorRequest(CWallet& wallet, const UniValue& data, int64_t timestamp,
                             UniValue& warnings) REQUIRES(wallet.cs_wallet) {
    // "desc" is the one field that is demanded here; active and internal fall back to false and
    // the label to empty. A field of the wrong JSON type throws from its getter, and
    // ListImportRequestResult turns that into its general error.
    if (!data.exists("desc")) Fail(RPC_INVALID_PARAMETER, "Descriptor not found.");
    const std::string& text = data["desc"].get_str();
    const bool active = data.exists("active") ? data["active"].get_bool() : false;
    const bool internal = data.exists("internal") ? data["internal"].get_bool() : false;
    const std::string label = data.exists("label") ? data["label"].get_str() : "";

    FlatSigningProvider keys;
    std::string error;
    // Private keys written in the descriptor text end up in `keys`, which the checks below and the
    // final import both work from. On failure the parser's own explanation becomes the error text.
    std::shared_ptr<Descriptor> descriptor = ParseDescriptorText(text, keys, error, true);
    if (!descriptor) Fail(RPC_INVALID_ADDRESS_OR_KEY, error);

    // Positions are kept half-open, as [start, end). A descriptor without a range is the single
    // position 0, that is [0, 1), and these initial values describe exactly that. They are 64 bits
    // wide so that the end can be checked against the 32-bit limit before it is narrowed.
    int64_t range_start = 0;
    int64_t range_end = 1;
    int64_t next_index = 0;
    if (!descriptor->IsRanged() && data.exists("range")) {
        Fail(RPC_INVALID_PARAMETER, "Range should not be specified for an un-ranged descriptor");
    } else if (descriptor->IsRanged()) {
        if (data.exists("range")) {
            // The range in the request includes its end while the record excludes it: [0,100]
            // becomes start 0 and end 101, which is 101 positions.
            const auto [begin, end] = ParseRpcRange(data["range"]);
            range_start = begin;
            range_end = end + 1;
        } else {
            // A missing range is no error. The keypool's target size stands in for it, capped at
            // MAX_DESCRIPTOR_RANGE, and the caller learns of the choice through a warning.
            warnings.push_back("Range not given, using default keypool range");
            range_start = 0;
            range_end = std::min<int64_t>(KeyPoolTargetSize(0), MAX_DESCRIPTOR_RANGE);
        }
        // The record holds 32-bit positions: an end past them would wrap.
        if (range_end > std::numeric_limits<int32_t>::max()) {
            Fail(RPC_INVALID_PARAMETER, "Range end must be below 2147483647");
        }
        // New addresses start at the beginning of the range unless the request says otherwise. For
        // the range [0,100] a next_index from 0 to 100 is accepted and 101 is refused. For a
        // descriptor without a range the field is not read and the index stays 0.
        next_index = range_start;
        if (data.exists("next_index")) {
            next_index = data["next_index"].get_int64();
            if (next_index < range_start || next_index >= range_end) {
                Fail(RPC_INVALID_PARAMETER, "next_index is out of range");
            }
        }
    }
    // An active descriptor is the source of new addresses, each of which takes a position of its
    // own; a descriptor without a range has a single position to offer.
    if (active && !descriptor->IsRanged()) {
        Fail(RPC_INVALID_PARAMETER, "Active descriptors must be ranged");
    }
    // Both label tests go by the presence of the field, so an empty label given together with a
    // range or with internal=true is refused as well.
    if (data.exists("range") && data.exists("label")) {
        Fail(RPC_INVALID_PARAMETER, "Ranged descriptors should not have a label");
    }
    if (internal && data.exists("label")) {
        Fail(RPC_INVALID_PARAMETER, "Internal addresses should not have a label");
    }
    // A descriptor is made active for one output type, further down, and a combo descriptor
    // produces several, so there is no single slot it could fill.
    if (active && !descriptor->IsSingleType()) {
        Fail(RPC_WALLET_ERROR, "Combo descriptors cannot be set to active");
    }
    const bool keys_disabled = wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS);
    // The key map holds the private keys that stood in the text itself. The refusal comes before
    // the wallet is touched.
    if (keys_disabled && !keys.key_map.empty()) {
        Fail(RPC_WALLET_ERROR, "Cannot import private keys to a wallet with private keys disabled");
    }
    std::vector<ScriptOrStealth> targets;
    FlatSigningProvider expanded;
    // A trial run at position 0, with nothing stored yet. A hardened derivation step cannot be
    // computed from a public key, so a descriptor that has one but brings no private key fails
    // here instead of later in the import. Position 0 stands in for the whole range, even when the
    // range starts higher.
    if (!descriptor->ExpandAt(0, keys, targets, expanded)) {
        Fail(RPC_WALLET_ERROR,
             "Cannot expand descriptor. Probably because of hardened derivations without private "
             "keys provided");
    }
    // Adds the private keys for the same position, so that the loop can hold each origin against a
    // key. A multisig with three keys of which two are private has three origins and two keys, and
    // the flag turns false. An expansion without any private key starts out as false.
    descriptor->ExpandPrivateAt(0, keys, expanded);
    bool have_all_privkeys = !expanded.key_map.empty();
    for (const auto& [id, origin] : expanded.origin_map) {
        if (expanded.key_map.count(id) == 0) have_all_privkeys = false;
    }
    // With private keys enabled, a descriptor that brings none is refused, while one that brings
    // some but not all is accepted with a warning. With private keys disabled neither rule
    // applies, because the earlier check has let through only descriptors without private keys.
    if (!keys_disabled) {
        if (keys.key_map.empty()) {
            Fail(RPC_WALLET_ERROR,
                 "Cannot import descriptor without private keys to a wallet with private keys "
                 "enabled");
        }
        if (!have_all_privkeys) {
            warnings.push_back(
                "Not all private keys provided. Some wallet functionality may return unexpected "
                "errors");
        }
    }
    // The narrowing casts rely on the checks above: range_end was held to the 32-bit limit. The
    // timestamp was raised to at least 1 by importdescriptors, so it does not turn into a huge
    // unsigned number.
    const WalletDescriptor record(
        descriptor, static_cast<uint64_t>(timestamp), static_cast<int32_t>(range_start),
        static_cast<int32_t>(range_end), static_cast<int32_t>(next_index));
    // A descriptor the wallet already has is updated, and its start may stay or move down. With a
    // current range of [10,20), a new start of 5 passes and 15 is refused, because positions 10 to
    // 14 would drop out of what the wallet covers.
    if (DescriptorScriptPubKeyMan* existing = wallet.FindKeyManagerForDescriptor(record)) {
        const WalletDescriptor current = existing->CopyWalletDescriptor();
        if (record.range_start > current.range_start) {
            Fail(RPC_INVALID_PARAMS,
                 StringFormat("range_start can only decrease; current range = [%d,%d]",
                              current.range_start, current.range_end));
        }
    }
    // The wallet changes from this call on, so the checks that refuse a request stand above it. A
    // null result means the descriptor was not added.
    DescriptorScriptPubKeyMan* manager =
        wallet.AddOrUpdateWalletDescriptor(record, keys, label, internal);
    if (manager == nullptr) {
        Fail(RPC_WALLET_ERROR, StringFormat("Could not add descriptor '%s'", text));
    }
    if (active) {
        // A descriptor whose output type cannot be told stays imported but inactive; the request
        // counts as a success with a warning.
        const std::optional<OutputType> type = descriptor->OutputTypeOf();
        if (!type) {
            warnings.push_back("Unknown output type, cannot set descriptor to active.");
        } else {
            // The runtime_error is turned into an RPC error here so that its text reaches the
            // caller; uncaught, it would be reported as missing fields by ListImportRequestResult.
            try {
                wallet.AddActiveScriptPubKeyMan(manager->ManagerId(), *type, internal);
            } catch (const std::runtime_error& e) {
                // The descriptor is added but not active: say why.
                Fail(RPC_WALLET_ERROR, e.what());
            }
        }
    }
}

// A stealth address has no script, so the test has to come before AsScript. It is shown as an
// address and any other output as the hex of its script, for use in an error text.
std::string OutputText(const ScriptOrStealth& output) {
    if (output.IsStealthAddress()) return DestinationToAddressText(output.AsStealthAddress());
    const CScript& script = output.AsScript();
    return BytesToHex(std::span(script.data(), script.size()));
}

// The scripts and the labelled destinations of `outputs`, for an item's
// scope.
void AddOutputsOf(const std::set<ScriptOrStealth>& outputs, std::vector<CScript>& scripts,
                  std::vector<CTxDestination>& dests) {
    // One output may go to both lists. A script that decodes to an address adds the script and the
    // destination, a script that does not adds itself alone, and a stealth address adds just its
    // destination. Entries are appended, so a caller may pass lists that already hold something.
    for (const ScriptOrStealth& output : outputs) {
        if (!output.IsStealthAddress()) scripts.push_back(output.AsScript());
        CTxDestination dest;
        if (output.ToDestination(dest) && IsValidDestination(dest)) dests.push_back(dest);
    }
}

// A constructor has no return value, so the scope reports through Begun() whether it could start.
// To be called before the first write of an item, since without a begun scope nothing would take a
// refused write back.
void RequireBegun(const ImportItemScope& item, const std::string& text) {
    if (!item.Begun()) Fail(RPC_WALLET_ERROR, text);
}

// Has to be the last step of an item. A Fail between the scope's construction and this call
// unwinds the scope uncommitted, and that is what undoes the writes made so far.
void RequireCommitted(ImportItemScope& item, const std::string& text) {
    if (!item.Commit()) Fail(RPC_WALLET_ERROR, text);
}

// One importmulti request into the wallet; throws its failure, with the
// warnings of its reading in `warnings`. A refused write takes the whole
// request back.
void ImportMultiRequest(CWallet& wallet, const UniValue& request, int64_t timestamp,
                        UniValue& warnings) REQUIRES(wallet.cs_wallet) {
    const bool internal = request.exists("internal") ? request["internal"].get_bool() : false;
    // Goes by the presence of the field, so an empty label is refused for an internal request too.
    // Past this point an internal request has an empty label.
    if (internal && request.exists("label")) {
        Fail(RPC_INVALID_PARAMETER, "Internal addresses should not have a label");
    }
    const std::string label = request.exists("label") ? request["label"].get_str() : "";
    const bool add_keypool = request.exists("keypool") ? request["keypool"].get_bool() : false;
    const bool keys_disabled = wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS);
    if (add_keypool && !keys_disabled) {
        Fail(RPC_INVALID_PARAMETER,
             "Keys can only be imported to the keypool when private keys are disabled");
    }
    ImportRequestData data;
    const bool has_script = request.exists("scriptPubKey");
    const bool has_desc = request.exists("desc");
    // A request names its outputs in exactly one way: giving both fields or neither is an error.
    // The two gathering functions receive no wallet; they fill `data`, and the warnings they
    // return become the request's warnings.
    if (has_script && has_desc) {
        Fail(RPC_INVALID_PARAMETER, "Both a descriptor and a scriptPubKey should not be provided.");
    } else if (has_script) {
        warnings = GatherScriptRequest(request, data);
    } else if (has_desc) {
        warnings = GatherDescriptorRequest(request, data);
    } else {
        Fail(RPC_INVALID_PARAMETER, "Either a descriptor or scriptPubKey must be provided.");
    }
    // Whether the request brings private keys is known only after the gathering, and it has to be
    // settled before the first write.
    if (keys_disabled && !data.private_keys.empty()) {
        Fail(RPC_WALLET_ERROR, "Cannot import private keys to a wallet with private keys disabled");
    }
    // The whole list of outputs is checked before anything is written, so one output that is
    // already spendable stops the request with no part of it imported. An output that is merely
    // watched passes, which lets a later request supply its key.
    for (const ScriptOrStealth& output : data.outputs) {
        if (wallet.IsMineForScript(output) == Ownership::SPENDABLE) {
            Fail(RPC_WALLET_ERROR,
                 "The wallet already contains the private key for this address or script (\"" +
                     OutputText(output) + "\")");
        }
    }
    // The scope needs to be told beforehand what the request may touch. The keys come from three
    // places: those derived from the private keys, the plain public keys and the ones recorded
    // with their origin. A kind of write added below needs its keys, scripts or destinations added
    // to these lists too.
    std::vector<CPubKey> pubkeys;
    for (const auto& [id, key] : data.private_keys) pubkeys.push_back(key.DerivePubKey());
    for (const auto& [id, pubkey] : data.public_keys) pubkeys.push_back(pubkey);
    for (const auto& [id, origin] : data.record.origin_info) pubkeys.push_back(origin.first);
    // The scripts to add are joined by the output scripts that AddOutputsOf appends, because the
    // imports below write both kinds.
    std::vector<CScript> scripts(data.record.scripts_to_add.begin(),
                                 data.record.scripts_to_add.end());
    std::vector<CTxDestination> dests;
    AddOutputsOf(data.outputs, scripts, dests);
    // Cached credits were worked out with the old set of scripts. Dropping them under the same
    // lock as the import keeps a stale balance from surviving it.
    wallet.InvalidateAllTxCaches();
    ImportItemScope item(wallet, pubkeys, scripts, dests);
    RequireBegun(item, "Error adding address to wallet");
    // Scripts and keys go in ahead of the outputs they belong to. Any refusal throws, the steps
    // after it do not run, and the uncommitted scope takes back the earlier ones.
    if (!wallet.ImportScriptList(data.record.scripts_to_add, timestamp)) {
        Fail(RPC_WALLET_ERROR, "Error adding script to wallet");
    }
    if (!wallet.ImportPrivateKeyList(data.private_keys, timestamp)) {
        Fail(RPC_WALLET_ERROR, "Error adding key to wallet");
    }
    // The order of the public keys travels in a list of its own, because a map sorted by key id
    // does not preserve the order the request gave them in.
    if (!wallet.ImportPublicKeyList(data.public_key_order, data.public_keys,
                                    data.record.origin_info, add_keypool, internal, timestamp)) {
        Fail(RPC_WALLET_ERROR, "Error adding address to wallet");
    }
    if (!wallet.ImportScriptPubKeyList(label, data.outputs, data.has_solving_data, !internal,
                                       timestamp)) {
        Fail(RPC_WALLET_ERROR, "Error adding address to wallet");
    }
    RequireCommitted(item, "Error adding address to wallet");
}

// One request of a list import (ImportDescriptorRequest,
// ImportMultiRequest).
using ListImportRequest = void(CWallet& wallet, const UniValue& data, int64_t timestamp,
                               UniValue& warnings);

// One request of a list import and its result object: "success", the
// "error" it threw, its "warnings". Under the wallet's lock that the caller
// holds across the whole list (the requests' checks and their imports are
// one sequence). The request is a template argument, not a std::function,
// so that clang checks its lock contract at the call.
template <ListImportRequest* import_request>
UniValue ListImportRequestResult(CWallet& wallet, const UniValue& data, int64_t timestamp)
    REQUIRES(wallet.cs_wallet) {
    // Declared outside the try block and filled by reference, so warnings gathered before a
    // failure are still there once the exception has been caught.
    UniValue warnings(UniValue::VARR);
    UniValue result(UniValue::VOBJ);
    try {
        import_request(wallet, data, timestamp, warnings);
        result.pushKV("success", true);
    } catch (const UniValue& error) {
        result.pushKV("success", false);
        result.pushKV("error", error);
    } catch (...) {
        result.pushKV("success", false);
        // Catches what was not raised through Fail, such as the exception of a JSON getter that
        // meets the wrong type. The original text is not passed on.
        result.pushKV("error", MakeRpcErrorObject(RPC_MISC_ERROR, "Missing required fields"));
    }
    // Added for successes and failures alike, and left out when there is nothing to say, which is
    // why the reply describes the field as optional.
    if (!warnings.empty()) result.pushKV("warnings", warnings);
    return result;
}

// The reply of importmulti and importdescriptors.
RPCResult ListImportResult() {
    // Mirrors what ListImportRequestResult builds: "success" is in each entry, the other two
    // fields come and go. A field added there has to be described here as well.
    return RPCResult{
        RPCResult::Type::ARRAY,
        "",
        "Response is an array with the same size as the input that has the execution result",
        {{RPCResult::Type::OBJECT,
          "",
          "",
          {
              {RPCResult::Type::BOOLEAN, "success", ""},
              {RPCResult::Type::ARRAY,
               "warnings",
               /*optional=*/true,
               "",
               {{RPCResult::Type::TEXT, "", ""}}},
              {RPCResult::Type::OBJECT,
               "error",
               /*optional=*/true,
               "",
               {{RPCResult::Type::ELIDED, "", "JSONRPC error"}}},
          }}}};
}

// After a rescan that could not read every block: the successful requests
// whose time lies before the scanned time become failures that say so.
UniValue RebuildAfterPartialRescan(const UniValue& requests, const UniValue& response,
                                   int64_t scanned_time, int64_t lowest_timestamp, int64_t now,
                                   const std::string& what, const std::string& short_name) {
    // A scan that reached back to the requested time, or further, leaves the replies as they are.
    // Otherwise scanned_time is the time from which on the blocks could be read. `requests` and
    // `response` have to run in parallel, one reply per request in the same order.
    if (scanned_time <= lowest_timestamp) return response;
    UniValue rebuilt(UniValue::VARR);
    for (size_t i = 0; i < requests.size(); ++i) {
        // Read again with the same `now`, so that "now" means the same moment as during the
        // import. The value is not raised to 1 here, and the message therefore shows the number
        // the request gave.
        const int64_t timestamp = ReadImportTimestamp(requests[i], now);
        // With a scanned time of 1000 and successful requests at 500, 1000 and 1500, the first
        // becomes a failure and the other two are kept. A request that had already failed keeps
        // its own error.
        if (scanned_time <= timestamp || response[i].exists("error")) {
            rebuilt.push_back(response[i]);
            continue;
        }
        // The replacement starts from an empty object, so warnings of the request are not carried
        // over. Its text gives the unreadable block's time as scanned_time less the window and 1,
        // which means that a block at time t goes with a scanned time of t + RESCAN_TIME_WINDOW +
        // 1.
        UniValue result(UniValue::VOBJ);
        result.pushKV("success", false);
        result.pushKV(
            "error",
            MakeRpcErrorObject(
                RPC_MISC_ERROR,
                StringFormat("Rescan failed for %s %d. There was an error reading a block from "
                             "time %d, which is after or within %d seconds of key creation, and "
                             "could contain transactions pertaining to the %s. As a result, "
                             "transactions and coins using this %s may not appear in the wallet. "
                             "This error could be caused by pruning or data corruption (see "
                             "tarnvaled log for details) and could be dealt with by downloading "
                             "and rescanning the relevant blocks (see -reindex and -rescan "
                             "options).",
                             what, timestamp, scanned_time - RESCAN_TIME_WINDOW - 1,
                             RESCAN_TIME_WINDOW, short_name, short_name)));
        rebuilt.push_back(result);
    }
    return rebuilt;
}

// The examples of importaddress and importpubkey.
std::string WatchImportExamples(const std::string& command, const std::string& what,
                                const std::string& arg) {
    // `arg` is put in quotes here, for the command line and the JSON form alike, and so has to
    // come without any. `what` carries its article, as in "a public key".
    return "\nImport " + what + " with rescan\n" + CliHelpExample(command, "\"" + arg + "\"") +
           "\nImport using a label without rescan\n" +
           CliHelpExample(command, "\"" + arg + "\" \"testing\" false") + "\nAs a JSON-RPC call\n" +
           JsonRpcHelpExample(command, "\"" + arg + "\", \"testing\", false");
}

// The end of a watch-only import: the rescan, then the wallet's unconfirmed
// transactions offered to the mempool again.
void RescanAndResubmit(CWallet& wallet, const RescanReservation& reserver) {
    // Scans from time 0, as an address or public key imported this way comes with no creation
    // time. cs_wallet is taken after the scan and just for the resubmission. If the scan is
    // aborted or incomplete, RescanAfterImport throws and the resubmission does not happen.
    RescanAfterImport(wallet, reserver, 0, true);
    LOCK(wallet.cs_wallet);
    wallet.ResubmitUnconfirmedToMempool();
}

}  // namespace

// --- definitions -------------------------------------------------------

RPCHelpMan abortrescan() {
    // Asks for an abort and returns at once, without waiting for the scan to end. The command that
    // runs the scan finds m_abort_rescan set when RescanFromTime returns, and fails with "Rescan
    // aborted by user."
    return RPCHelpMan{
        "abortrescan",
        "\nStops current wallet rescan triggered by an RPC call, e.g. by an importprivkey call.\n"
        "Note: Use \"getwalletinfo\" to query the scanning progress.\n",
        {},
        RPCResult{RPCResult::Type::BOOLEAN, "", "Whether the abort was successful"},
        RPCExampleText{"\nImport a private key\n" + CliHelpExample("importprivkey", "\"mykey\"") +
                       "\nAbort the running wallet rescan\n" + CliHelpExample("abortrescan", "") +
                       "\nAs a JSON-RPC call\n" + JsonRpcHelpExample("abortrescan", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = GetWalletForJSONRPCRequest(request);
            // Both flags are read and set without cs_wallet, so a request to abort gets through
            // while another command holds that lock. False means there was no scan to stop.
            if (!wallet->m_rescan_in_progress.load()) return false;
            // A second request while the first is still pending also answers false, because it
            // changed nothing.
            if (wallet->m_abort_rescan.load()) return false;
            wallet->m_abort_rescan.store(true);
            return true;
        }};
}

RPCHelpMan importprivkey() {
    return RPCHelpMan{
        "importprivkey",
        "\nAdds a private key (as returned by dumpprivkey) to your wallet. Requires a new wallet "
        "backup.\nHint: use importmulti to import more than one private key.\n" +
            StringFormat(RESCAN_NOTE, "key") + PROGRESS_NOTE,
        {
            {"privkey", RPCArg::Type::TEXT, RPCArg::Presence::REQUIRED,
             "The private key (see dumpprivkey)"},
            {"label", RPCArg::Type::TEXT, "current label if address exists, otherwise \"\"",
             "An optional label"},
            {"rescan", RPCArg::Type::BOOLEAN, "true", "Rescan the wallet for transactions"},
        },
        RPCResult{RPCResult::Type::NOTHING, "", ""},
        RPCExampleText{"\nDump a private key\n" + CliHelpExample("dumpprivkey", "\"myaddress\"") +
                       "\nImport the private key with rescan\n" +
                       CliHelpExample("importprivkey", "\"mykey\"") +
                       "\nImport using a label and without rescan\n" +
                       CliHelpExample("importprivkey", "\"mykey\" \"testing\" false") +
                       "\nImport using default blank label and without rescan\n" +
                       CliHelpExample("importprivkey", "\"mykey\" \"\" false") +
                       "\nAs a JSON-RPC call\n" +
                       JsonRpcHelpExample("importprivkey", "\"mykey\", \"testing\", false")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = GetWalletForJSONRPCRequest(request);
            if (wallet->IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
                Fail(RPC_WALLET_ERROR,
                     "Cannot import private keys to a wallet with private keys disabled");
            }
            LegacyScriptPubKeyMan& spkm = GetLegacyKeyManagerOrThrow(*wallet, true);
            // Declared outside the block that holds the lock, so that it lives on through the
            // rescan at the end of the command.
            RescanReservation reserver(*wallet);
            bool rescan;
            {
                // Held from the unlock check to the commit, so the wallet cannot be locked again
                // between the check and the writing of the key. It is released before the long
                // rescan.
                LOCK(wallet->cs_wallet);
                RequireUnlockedWallet(*wallet);
                // The request's own text: the server wipes it after the call.
                const std::string& text = request.params[0].get_str();
                // Keeps an omitted label apart from an empty one. Without a label, existing
                // entries keep theirs; an explicit "" overwrites them with an empty label.
                const bool label_given = !request.params[1].isNull();
                const std::string label = label_given ? request.params[1].get_str() : "";
                rescan = ReadRescanFlag(request.params[2]);
                ReserveForRescan(*wallet, reserver, rescan);

                const CKey key = DecodePrivateKeyText(text);
                if (!key.IsValid())
                    Fail(RPC_INVALID_ADDRESS_OR_KEY, "Invalid private key encoding");
                const CPubKey pubkey = key.DerivePubKey();
                // The key pair is tested against itself before it is stored. A public key that did
                // not match would have the wallet watch addresses its private key cannot spend
                // from.
                InternalCheck(key.VerifyPubKey(pubkey));
                const KeyId id(pubkey);

                // The one list serves both the scope and the labelling loop, so that each address
                // book entry written below is among those the scope can take back.
                const std::vector<CTxDestination> dests =
                    AllDestinationsForKey(pubkey, spkm.MwebScanSecret());
                wallet->InvalidateAllTxCaches();
                // A refused write takes the key and its labels back.
                ImportItemScope item(*wallet, {pubkey}, {}, dests);
                RequireBegun(item, "Error adding key to wallet");
                // The key comes without a creation time, so it is stored with time 1, the same
                // floor the list imports use. That goes with the rescan from time 0 below.
                if (!wallet->ImportPrivateKeyList({{id, key}}, 1)) {
                    Fail(RPC_WALLET_ERROR, "Error adding key to wallet");
                }
                // Version 0 witness programs call for compressed keys, so an uncompressed key gets
                // no such script. With the P2WPKH script stored, the wallet can also solve the
                // P2SH output that wraps it.
                if (pubkey.IsCompressed() &&
                    !wallet->ImportScriptList({DestinationToOutputScript(WitnessV0KeyHash(id))},
                                              0)) {
                    Fail(RPC_WALLET_ERROR, "Error adding key to wallet");
                }
                for (const CTxDestination& dest : dests) {
                    // An entry is written when the caller gave a label or when the destination has
                    // none yet. A destination that already has an entry is left alone if the label
                    // was omitted.
                    if (label_given || wallet->LookupAddressBookEntry(dest) == nullptr) {
                        if (!wallet->SetAddressBookEntry(dest, label, "receive")) {
                            Fail(RPC_WALLET_ERROR, "Error adding key to wallet");
                        }
                    }
                }
                RequireCommitted(item, "Error adding key to wallet");
            }
            // Runs after the lock's block has closed and the import has been committed, so the key
            // stays in the wallet even if the scan is aborted or fails.
            if (rescan) RescanAfterImport(*wallet, reserver, 0, true);
            return UniValue();
        }};
}

namespace {

// The scripts enter the wallet in one step with the dropped caches, so that
// no credit is cached in between from the old set of scripts; a refused
// write takes them all back.
void ImportWatchedAddress(CWallet& wallet, const std::string& text, const std::string& label,
                          bool p2sh) REQUIRES(wallet.cs_wallet) {
    const CTxDestination dest = AddressTextToDestination(text);
    std::set<ScriptOrStealth> recipients;
    std::vector<CScript> scripts;
    // An address is tried first, and hex is looked at only when that fails. The p2sh flag goes
    // with a script: an address already names its output, and there is nothing left to hash.
    if (IsValidDestination(dest)) {
        if (p2sh) {
            Fail(RPC_INVALID_ADDRESS_OR_KEY,
                 "Cannot use the p2sh flag with an address - use a script instead");
        }
        recipients.insert(ScriptOrStealth::FromDestination(dest));
    } else if (IsHexDigits(text)) {
        const std::vector<unsigned char> bytes = HexToBytesFromString(text);
        // The raw script becomes the first element, and the lines below count on that when they
        // use front(). With p2sh set, a script S gives two watched outputs: S itself and the P2SH
        // output that pays to the hash of S.
        scripts.emplace_back(bytes.begin(), bytes.end());
        recipients.insert(ScriptOrStealth(scripts.front()));
        if (p2sh) {
            recipients.insert(ScriptOrStealth(
                DestinationToOutputScript(ScriptHash(ScriptHash160Of(scripts.front())))));
        }
    } else {
        Fail(RPC_INVALID_ADDRESS_OR_KEY, "Invalid Tarnvale address or script");
    }
    // Copied before AddOutputsOf appends the output scripts to the same vector. Taken afterwards,
    // the set would also hold scripts that are mere outputs, and they would be imported as redeem
    // scripts. For an address the set is empty.
    const std::set<CScript> redeem_scripts(scripts.begin(), scripts.end());
    std::vector<CTxDestination> dests;
    AddOutputsOf(recipients, scripts, dests);
    wallet.InvalidateAllTxCaches();
    // The key list is empty since an address or a script brings no public key. `scripts` by now
    // holds the raw script and the output scripts, which covers both imports below.
    ImportItemScope item(wallet, {}, scripts, dests);
    RequireBegun(item, "Error adding address to wallet");
    // The outputs go in as ones without solving data, as opposed to ImportWatchedPubKey, where the
    // key is at hand. If the redeem scripts are refused, the outputs are not tried.
    if (!wallet.ImportScriptList(redeem_scripts, 0) ||
        !wallet.ImportScriptPubKeyList(label, recipients, false, true, 1)) {
        Fail(RPC_WALLET_ERROR, "Error adding address to wallet");
    }
    RequireCommitted(item, "Error adding address to wallet");
}

// As ImportWatchedAddress, for the scripts and the public key of `pubkey`.
void ImportWatchedPubKey(CWallet& wallet, LegacyScriptPubKeyMan& spkm, const CPubKey& pubkey,
                         const std::string& label) REQUIRES(wallet.cs_wallet) {
    // Covers the output forms of the key that AllDestinationsForKey knows, so that a payment to
    // any of them is noticed.
    const std::set<ScriptOrStealth> recipients = RecipientsForKey(pubkey, spkm.MwebScanSecret());
    std::vector<CScript> scripts;
    std::vector<CTxDestination> dests;
    AddOutputsOf(recipients, scripts, dests);
    wallet.InvalidateAllTxCaches();
    ImportItemScope item(wallet, {pubkey}, scripts, dests);
    RequireBegun(item, "Error adding public key to wallet");
    const KeyId id(pubkey);
    // The outputs are marked as having solving data, because the public key is stored in the same
    // item. Both writes carry time 1 for a creation time nobody gave, and a refusal of either
    // takes back the two.
    if (!wallet.ImportScriptPubKeyList(label, recipients, true, true, 1) ||
        !wallet.ImportPublicKeyList({id}, {{id, pubkey}}, {}, false, false, 1)) {
        Fail(RPC_WALLET_ERROR, "Error adding public key to wallet");
    }
    RequireCommitted(item, "Error adding public key to wallet");
}

// One line of a dump file (`import` its writes) all or nothing: false, and
// nothing of it kept, when a write is refused or throws.
bool ImportDumpLine(CWallet& wallet, const std::vector<CPubKey>& pubkeys,
                    const std::vector<CScript>& scripts, const std::function<bool()>& import)
    REQUIRES(wallet.cs_wallet) {
    // The pay-to-key-hash form is enough because importwallet writes a label for no other
    // destination. An `import` that wrote another address book entry would need it listed here, or
    // the scope would not know of it.
    std::vector<CTxDestination> dests;
    for (const CPubKey& pubkey : pubkeys) dests.emplace_back(PKHash(pubkey));
    ImportItemScope item(wallet, pubkeys, scripts, dests);
    if (!item.Begun()) return false;
    // An exception counts as a refused line: it is logged, and the file's other lines can still be
    // imported. Each early return leaves the scope uncommitted, which undoes what the line had
    // written.
    try {
        if (!import()) return false;
    } catch (const std::exception& e) {
        wallet.LogWithWalletName("Importing a line failed: %s\n", std::string(e.what()));
        return false;
    }
    return item.Commit();
}

}  // namespace

RPCHelpMan importaddress() {
    return RPCHelpMan{
        "importaddress",
        "\nAdds an address or script (in hex) that can be watched as if it were in your wallet "
        "but cannot be used to spend. Requires a new wallet backup.\n" +
            StringFormat(RESCAN_NOTE, "address") +
            "If you have the full public key, you should call importpubkey instead of this.\n"
            "Hint: use importmulti to import more than one address.\n"
            "\nNote: If you import a non-standard raw script in hex form, outputs sending to it "
            "will be treated\nas change, and not show up in many RPCs.\n" +
            PROGRESS_NOTE,
        {
            {"address", RPCArg::Type::TEXT, RPCArg::Presence::REQUIRED,
             "The Tarnvale address (or hex-encoded script)"},
            {"label", RPCArg::Type::TEXT, "\"\"", "An optional label"},
            {"rescan", RPCArg::Type::BOOLEAN, "true", "Rescan the wallet for transactions"},
            {"p2sh", RPCArg::Type::BOOLEAN, "false", "Add the P2SH version of the script as well"},
        },
        RPCResult{RPCResult::Type::NOTHING, "", ""},
        RPCExampleText{WatchImportExamples("importaddress", "an address", "myaddress")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = GetWalletForJSONRPCRequest(request);
            GetLegacyKeyManagerOrThrow(*wallet, true);
            const std::string label = request.params[1].isNull() ? "" : request.params[1].get_str();
            const bool rescan = ReadRescanFlag(request.params[2]);
            // Taken before the lock and before the import, so that a busy wallet or a pruned node
            // refuses the command while nothing has changed yet.
            RescanReservation reserver(*wallet);
            ReserveForRescan(*wallet, reserver, rescan);
            const bool p2sh = !request.params[3].isNull() && request.params[3].get_bool();
            {
                // The lock covers the import alone. RescanAndResubmit runs after the block has
                // closed, so the long scan does not keep cs_wallet from start to end.
                LOCK(wallet->cs_wallet);
                ImportWatchedAddress(*wallet, request.params[0].get_str(), label, p2sh);
            }
            if (rescan) RescanAndResubmit(*wallet, reserver);
            return UniValue();
        }};
}

RPCHelpMan importpubkey() {
    return RPCHelpMan{
        "importpubkey",
        "\nAdds a public key (in hex) that can be watched as if it were in your wallet but "
        "cannot be used to spend. Requires a new wallet backup.\n"
        "Hint: use importmulti to import more than one public key.\n" +
            StringFormat(RESCAN_NOTE, "pubkey") + PROGRESS_NOTE,
        {
            {"pubkey", RPCArg::Type::TEXT, RPCArg::Presence::REQUIRED,
             "The hex-encoded public key"},
            {"label", RPCArg::Type::TEXT, "\"\"", "An optional label"},
            {"rescan", RPCArg::Type::BOOLEAN, "true", "Rescan the wallet for transactions"},
        },
        RPCResult{RPCResult::Type::NOTHING, "", ""},
        RPCExampleText{WatchImportExamples("importpubkey", "a public key", "mypubkey")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = GetWalletForJSONRPCRequest(request);
            LegacyScriptPubKeyMan& spkm = GetLegacyKeyManagerOrThrow(*wallet, true);
            const std::string label = request.params[1].isNull() ? "" : request.params[1].get_str();
            const bool rescan = ReadRescanFlag(request.params[2]);
            RescanReservation reserver(*wallet);
            ReserveForRescan(*wallet, reserver, rescan);
            const std::string text = request.params[0].get_str();
            // The text is checked and decoded before cs_wallet is taken; a malformed key costs no
            // time under the lock.
            if (!IsHexDigits(text)) Fail(RPC_INVALID_ADDRESS_OR_KEY, "Pubkey must be a hex string");
            const std::vector<unsigned char> bytes = HexToBytesFromString(text);
            const CPubKey pubkey(bytes);
            // The right length and prefix do not make a key. 33 bytes beginning with 02 may hold
            // an x coordinate that belongs to no point on the curve, and such a key is refused
            // here.
            if (!pubkey.ParsesOnCurve()) {
                Fail(RPC_INVALID_ADDRESS_OR_KEY, "Pubkey is not a valid public key");
            }
            {
                LOCK(wallet->cs_wallet);
                ImportWatchedPubKey(*wallet, spkm, pubkey, label);
            }
            if (rescan) RescanAndResubmit(*wallet, reserver);
            return UniValue();
        }};
}

RPCHelpMan dumpprivkey() {
    return RPCHelpMan{
        "dumpprivkey",
        "\nReveals the private key corresponding to 'address'.\nThen the importprivkey can be "
        "used with this output\n",
        {
            {"address", RPCArg::Type::TEXT, RPCArg::Presence::REQUIRED,
             "The tarnvale address for the private key"},
        },
        RPCResult{RPCResult::Type::TEXT, "key", "The private key"},
        RPCExampleText{CliHelpExample("dumpprivkey", "\"myaddress\"") +
                       CliHelpExample("importprivkey", "\"mykey\"") +
                       JsonRpcHelpExample("dumpprivkey", "\"myaddress\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = GetWalletForJSONRPCRequest(request);
            LegacyScriptPubKeyMan& spkm = GetLegacyKeyManagerOrThrow(*wallet);
            // The key is read under the wallet's lock, which comes first.
            LOCK2(wallet->cs_wallet, spkm.KeyStoreLockUnder(*wallet));
            // Checked with both locks already held, so the wallet cannot be locked between this
            // check and the reading of the key.
            RequireUnlockedWallet(*wallet);
            const std::string text = request.params[0].get_str();
            const CTxDestination dest = AddressTextToDestination(text);
            if (!IsValidDestination(dest))
                Fail(RPC_INVALID_ADDRESS_OR_KEY, "Invalid Tarnvale address");
            // Three failures are kept apart: text that is no address, an address that refers to no
            // single key, such as one for an arbitrary script, and a key whose private half the
            // wallet does not hold.
            const KeyId id = KeyIdForDestination(spkm, dest);
            if (id.IsNull()) Fail(RPC_TYPE_ERROR, "Address does not refer to a key");
            CKey key;
            if (!spkm.LookupKeyUnderMutex(id, key)) {
                Fail(RPC_WALLET_ERROR, "Private key for address " + text + " is not known");
            }
            return EncodePrivateKeyText(key);
        }};
}

RPCHelpMan dumpwallet() {
    return RPCHelpMan{
        "dumpwallet",
        "\nDumps all wallet keys in a human-readable format to a server-side file. This does not "
        "allow overwriting existing files.\nImported scripts are included in the dumpfile, but "
        "corresponding BIP173 addresses, etc. may not be added automatically by importwallet.\n"
        "Note that if your wallet contains keys which are not derived from your HD seed (e.g. "
        "imported keys), these are not covered by\nonly backing up the seed itself, and must be "
        "backed up too (e.g. ensure you back up the whole dumpfile).\n",
        {
            {"filename", RPCArg::Type::TEXT, RPCArg::Presence::REQUIRED,
             "The filename with path (absolute path recommended)"},
        },
        RPCResult{RPCResult::Type::OBJECT,
                  "",
                  "",
                  {{RPCResult::Type::TEXT, "filename", "The filename with full absolute path"}}},
        RPCExampleText{CliHelpExample("dumpwallet", "\"test\"") +
                       JsonRpcHelpExample("dumpwallet", "\"test\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = GetWalletForJSONRPCRequest(request);
            LegacyScriptPubKeyMan& spkm = GetLegacyKeyManagerOrThrow(*wallet);
            // Comes before the locks are taken, so that the wallet can catch up with the blocks
            // first; height, hash and keys are then read together under one hold of the locks.
            wallet->SyncToLastProcessedBlock();
            // The key is read under the wallet's lock, which comes first.
            LOCK2(wallet->cs_wallet, spkm.KeyStoreLockUnder(*wallet));
            RequireUnlockedWallet(*wallet);

            // The path and the block time are settled before the writer is created, since creating
            // it makes the file. A call refused in these two lines leaves nothing on disk.
            const std::filesystem::path path = DumpFilePath(request.params[0].get_str());
            const int64_t block_time = LastProcessedBlockTime(*wallet);
            DumpFileWriter file(path);
            if (!file.IsOpen()) {
                if (file.Existed()) {
                    Fail(RPC_INVALID_PARAMETER,
                         path.string() +
                             " already exists. If you are sure this is what you want, move it "
                             "out of the way first");
                }
                Fail(RPC_INVALID_PARAMETER, "Cannot open wallet dump file");
            }

            // The map is ordered by key id, the dump by age. Pairs with the time first make the
            // sort put the oldest key at the top, and keys of equal time follow in order of their
            // id.
            std::map<KeyId, int64_t> birth_times;
            wallet->GetKeyBirthTimes(birth_times);
            std::vector<std::pair<int64_t, KeyId>> keys;
            for (const auto& [id, time] : birth_times) keys.emplace_back(time, id);
            std::sort(keys.begin(), keys.end());
            const std::set<ScriptId> script_ids = spkm.ListScriptIds();

            file.Append(
                StringFormat("# Wallet dump created by Tarnvale %s\n", ClientVersionString()));
            file.Append(
                StringFormat("# * Created on %s\n", FormatIsoDateTime(CurrentTimeSeconds())));
            file.Append(StringFormat("# * Best block at time of backup was %i (%s),\n",
                                     wallet->GetLastBlockHeight(),
                                     wallet->GetLastBlockHash().ToHex()));
            file.Append(StringFormat("#   mined on %s\n", FormatIsoDateTime(block_time)));
            file.Append("\n");

            // The master key line needs both an HD chain and the seed's private key; without
            // either the header simply lacks it, and the dump goes on. The line begins with '#',
            // like the rest of the header.
            const HDChain chain = spkm.ActiveHDChain();
            CKey seed;
            if (!chain.seed_id.IsNull() && spkm.LookupKeyUnderMutex(KeyId(chain.seed_id), seed)) {
                ExtPrivateKey master;
                // The master key is worked out from the seed for this one line. It is appended in
                // three pieces so that its text is not joined into an ordinary string along the
                // way.
                master.SetFromSeed(std::span<const unsigned char>(seed.begin(), seed.end()));
                file.Append("# extended private masterkey: ");
                file.Append(EncodeExtPrivateKeySecureText(master));
                file.Append("\n\n");
            }
            const SecretKey scan_secret = spkm.MwebScanSecret();
            for (const auto& [time, id] : keys) {
                WriteDumpKeyLine(file, *wallet, spkm, id, time, scan_secret, chain.seed_id);
            }
            file.Append("\n");
            for (const ScriptId& id : script_ids) {
                CScript script;
                // An id for which no script can be found is skipped without an error, much as a
                // key line is left out when the private key is not held.
                if (!spkm.LookupScript(id, script)) continue;
                // A script with no known creation time is written with "0" in place of a date.
                // importwallet does not let a time of 0 move the start of its rescan.
                std::string time = "0";
                const auto meta = spkm.MetadataFor(ScriptHash(id));
                if (meta) time = FormatIsoDateTime(meta->create_time);
                file.Append(StringFormat("%s %s script=1 # addr=%s\n",
                                         BytesToHex(std::span(script.data(), script.size())), time,
                                         DestinationToAddressText(ScriptHash(id))));
            }
            file.Append("\n# End of dump\n");
            // A write that failed anywhere in the dump surfaces here, because the writer keeps the
            // error until Finish. The file name is returned only after this has succeeded.
            if (!file.Finish()) Fail(RPC_WALLET_ERROR, "Error writing wallet dump file");

            UniValue result(UniValue::VOBJ);
            result.pushKV("filename", path.string());
            return result;
        }};
}

RPCHelpMan importwallet() {
    return RPCHelpMan{
        "importwallet",
        "\nImports keys from a wallet dump file (see dumpwallet). Requires a new wallet backup "
        "to include imported keys.\n" +
            PROGRESS_NOTE,
        {
            {"filename", RPCArg::Type::TEXT, RPCArg::Presence::REQUIRED, "The wallet file"},
        },
        RPCResult{RPCResult::Type::NOTHING, "", ""},
        RPCExampleText{"\nDump the wallet\n" + CliHelpExample("dumpwallet", "\"test\"") +
                       "\nImport the wallet\n" + CliHelpExample("importwallet", "\"test\"") +
                       "\nImport using the json rpc call\n" +
                       JsonRpcHelpExample("importwallet", "\"test\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = GetWalletForJSONRPCRequest(request);
            GetLegacyKeyManagerOrThrow(*wallet, true);
            // Refused outright, unlike in the single imports: this command has no switch to leave
            // the rescan out.
            if (wallet->chain().HasPrunedBlocks()) {
                Fail(RPC_WALLET_ERROR, "Importing wallets is disabled when blocks are pruned");
            }
            RescanReservation reserver(*wallet);
            if (!reserver.Acquire()) Fail(RPC_WALLET_ERROR, RESCANNING_TEXT);

            int64_t rescan_from = 0;
            bool failed = false;
            {
                LOCK(wallet->cs_wallet);
                RequireUnlockedWallet(*wallet);
                // Only a regular file: a FIFO would hang the wallet lock and
                // a device could feed it without end.
                const std::string name = request.params[0].get_str();
                // Starts at the newest processed block and is lowered by what gets imported. With
                // a last block at time 1000 and keys from 700 and 900, the rescan starts at 700;
                // if nothing is imported, it stays at 1000. The call also fails for a wallet
                // without blocks before the file is opened.
                rescan_from = LastProcessedBlockTime(*wallet);
                uint64_t file_size = 0;
                const int fd = OpenRegularFile(name, &file_size);
                if (fd < 0) Fail(RPC_INVALID_PARAMETER, "Cannot open wallet dump file");
                DumpFileEntries entries;
                {
                    DumpLineReader reader(fd, MAX_DUMP_LINE_LENGTH);
                    std::string_view line;
                    // At least 1, since it is the divisor of the percentage and an empty file has
                    // size 0.
                    const uint64_t size = std::max<uint64_t>(1, file_size);
                    // Opens the progress display with its title; the updates after it carry an
                    // empty one. The failures raised below send 100 before they throw, so that the
                    // display does not stay open.
                    wallet->chain().SendShowProgress(StringFormat("%s %s", wallet->DisplayName(),
                                                                  _("Importing...").m_translated),
                                                     0, false);
                    DumpLineReader::Status status;
                    while ((status = reader.Next(line)) == DumpLineReader::Status::Line) {
                        // Reading the file fills the first half of the display. In a file of 2000
                        // bytes, position 600 shows 30; position 1500 works out to 75 and is held
                        // at 50.
                        const int percent = static_cast<int>(reader.Position() * 100 / size);
                        wallet->chain().SendShowProgress("", std::clamp(percent, 1, 50), false);
                        ParseDumpLine(line, entries);
                    }
                    // Anything but a clean end of the file refuses the whole dump. No entry has
                    // reached the wallet yet, as importing starts after the last line has been
                    // read.
                    if (status != DumpLineReader::Status::End) {
                        wallet->chain().SendShowProgress("", 100, false);
                        Fail(RPC_INVALID_PARAMETER,
                             status == DumpLineReader::Status::LineTooLong
                                 ? "Wallet dump file has a line that is too long"
                                 : "Cannot read wallet dump file");
                    }
                }
                // Tested after parsing, because a dump that holds scripts but no keys is accepted
                // by a wallet without private keys.
                if (!entries.keys.empty() &&
                    wallet->IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
                    wallet->chain().SendShowProgress("", 100, false);
                    Fail(RPC_WALLET_ERROR,
                         "Importing wallets is disabled when private keys are disabled");
                }
                const size_t total = entries.keys.size() + entries.scripts.size();
                size_t done = 0;
                // Importing moves the display from 50 to 75. With 10 of 100 entries done it shows
                // 60; from a quarter of them on it stays at 75. The divisor is kept at 1 or more
                // for a dump without entries.
                const auto show = [&] {
                    const int percent = static_cast<int>(done * 100 / std::max<size_t>(total, 1));
                    wallet->chain().SendShowProgress("", std::clamp(percent + 50, 50, 75), false);
                };
                for (const DumpKeyEntry& entry : entries.keys) {
                    show();
                    const CPubKey pubkey = entry.key.DerivePubKey();
                    // The same test importprivkey makes: a public key that does not match its
                    // private key must not reach the wallet.
                    InternalCheck(entry.key.VerifyPubKey(pubkey));
                    const KeyId id(pubkey);
                    const std::string address = DestinationToAddressText(PKHash(id));
                    wallet->LogWithWalletName("Importing %s...\n", address);
                    // Key and label form one item. The label is written after the key has been
                    // accepted, and if it is refused the key is taken back with it.
                    if (!ImportDumpLine(*wallet, {pubkey}, {}, [&] {
                            return wallet->ImportPrivateKeyList({{id, entry.key}}, entry.time) &&
                                   (!entry.has_label || wallet->SetAddressBookEntry(
                                                            PKHash(id), entry.label, "receive"));
                        })) {
                        wallet->LogWithWalletName("Error importing key for %s\n", address);
                        // A refused entry does not stop the import. It is logged and remembered,
                        // and the command fails at the very end, after the rescan, so that the
                        // entries that did go in are scanned all the same.
                        failed = true;
                        // Skips the two lines below, so a key that was not imported neither moves
                        // the start of the rescan back nor counts as done.
                        continue;
                    }
                    rescan_from = std::min(rescan_from, entry.time);
                    ++done;
                }
                for (const DumpScriptEntry& entry : entries.scripts) {
                    show();
                    // A script brings no key and no label, so the scope is given the script alone.
                    if (!ImportDumpLine(*wallet, {}, {entry.script}, [&] {
                            return wallet->ImportScriptList({entry.script}, entry.time);
                        })) {
                        wallet->LogWithWalletName(
                            "Error importing script %s\n",
                            BytesToHex(std::span(entry.script.data(), entry.script.size())));
                        failed = true;
                        continue;
                    }
                    // Time 0 stands for an unknown date. Letting it into the minimum would turn
                    // the import of one undated script into a scan from the very beginning.
                    if (entry.time > 0) rescan_from = std::min(rescan_from, entry.time);
                    ++done;
                }
                wallet->chain().SendShowProgress("", 100, false);
            }
            wallet->chain().SendShowProgress("", 100, false);
            // The lock has been released, while the reservation taken at the start still holds. An
            // aborted or incomplete scan throws here, ahead of the report about refused entries.
            RescanAfterImport(*wallet, reserver, rescan_from, false);
            // Credits cached before or during the scan may predate some of the imported keys; with
            // the caches dropped they are worked out anew.
            wallet->InvalidateAllTxCaches();
            if (failed) Fail(RPC_WALLET_ERROR, "Error adding some keys/scripts to wallet");
            return UniValue();
        }};
}

namespace {

// The block is found in the wallet's chain and the transaction is entered as
// confirmed in it in one step, so that no block the wallet disconnects comes
// in between.
void AddProvenTransaction(CWallet& wallet, CMutableTransaction mtx, const uint256& txid,
                          const uint256& block_hash, const std::vector<uint256>& matched,
                          const std::vector<uint32_t>& positions) REQUIRES(wallet.cs_wallet) {
    // Asked relative to the wallet's own last block and not the node's tip, so that the recorded
    // position fits the chain the wallet has processed. The height starts at -1, which also
    // catches a positive answer that did not fill it in.
    int height = -1;
    if (!wallet.chain().IsAncestorOf(wallet.GetLastBlockHash(), block_hash,
                                     interfaces::FoundBlock().height(height)) ||
        height < 0) {
        Fail(RPC_INVALID_ADDRESS_OR_KEY, "Block not found in chain");
    }
    // The proof may cover several transactions, and this one has to be among them.
    const auto it = std::find(matched.begin(), matched.end(), txid);
    if (it == matched.end()) {
        Fail(RPC_INVALID_ADDRESS_OR_KEY, "Transaction given doesn't exist in proof");
    }
    // `matched` and `positions` run in parallel. With matched {A, B} and positions {3, 7}, finding
    // B at offset 1 gives index 7, its place in the block.
    const auto index = static_cast<int32_t>(positions[static_cast<size_t>(it - matched.begin())]);
    const ChainPosition position = ChainPosition::Confirmed(height, block_hash, index);
    const CTransactionRef tx = MakeTransactionRef(std::move(mtx));
    // Checked before anything is stored, so a transaction that pays none of the wallet's scripts
    // leaves no record. The address or script therefore has to be imported first.
    if (!wallet.TxPaysWallet(*tx, std::nullopt)) {
        Fail(RPC_INVALID_ADDRESS_OR_KEY,
             "No addresses in wallet correspond to included transaction");
    }
    // Has to be asked before AddToWallet, which would make the answer true in either case. It
    // decides what happens after a failed write: a transaction the wallet knew before stays in
    // memory, a new one is forgotten.
    const bool was_known = wallet.FindWalletTx(tx->GetHash()) != nullptr;
    if (wallet.AddToWallet(tx, std::nullopt, position, nullptr, true) == nullptr) {
        // A new record the file refused leaves memory too: a restart would
        // not know it, and it would show funds the file does not hold.
        if (!was_known) wallet.ForgetTxInMemory(tx->GetHash(), false);
        Fail(RPC_WALLET_ERROR, "Could not write the transaction to the wallet.");
    }
}

}  // namespace

RPCHelpMan importprunedfunds() {
    return RPCHelpMan{
        "importprunedfunds",
        "\nImports funds without rescan. Corresponding address or script must previously be "
        "included in wallet. Aimed towards pruned wallets. The end-user is responsible to import "
        "additional transactions that subsequently spend the imported outputs or rescan after "
        "the point in the blockchain the transaction is included.\n",
        {
            {"rawtransaction", RPCArg::Type::TEXT, RPCArg::Presence::REQUIRED,
             "A raw transaction in hex funding an already-existing address in wallet"},
            {"txoutproof", RPCArg::Type::TEXT, RPCArg::Presence::REQUIRED,
             "The hex output from gettxoutproof that contains the transaction"},
        },
        RPCResult{RPCResult::Type::NOTHING, "", ""},
        RPCExampleText{""},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = GetWalletForJSONRPCRequest(request);
            CMutableTransaction mtx;
            if (!DecodeTransactionHex(mtx, request.params[0].get_str(), false, true)) {
                Fail(RPC_DESERIALIZATION_ERROR,
                     "TX decode failed. Make sure the tx has at least one input.");
            }
            // Taken while `mtx` is still whole; further down it is moved into
            // AddProvenTransaction.
            const uint256 txid = mtx.GetHash();
            const std::vector<unsigned char> bytes = ParseHexParam(request.params[1], "proof");
            // The flags choose the plain form of the proof, without witness or MWEB data. Another
            // choice would read the same bytes differently.
            CDataStream stream(bytes, SERIALIZE_TYPE_NETWORK,
                               PROTOCOL_VERSION | SERIALIZE_NO_WITNESS | SERIALIZE_NO_MWEB);
            FilteredBlock proof;
            stream >> proof;
            std::vector<uint256> matched;
            std::vector<uint32_t> positions;
            // Recomputes the merkle root from the partial tree and fills both lists on the way.
            // Agreement with the header ties the transactions to that block; that the block
            // belongs to the wallet's chain is checked separately in AddProvenTransaction.
            if (proof.tree.ExtractMatches(matched, positions) != proof.header.hashMerkleRoot) {
                Fail(RPC_INVALID_ADDRESS_OR_KEY, "Something wrong with merkleblock");
            }
            // Decoding and proof checking need nothing from the wallet, so the lock is taken after
            // them and held for the lookup and the write as one step.
            LOCK(wallet->cs_wallet);
            AddProvenTransaction(*wallet, std::move(mtx), txid, proof.header.GetHash(), matched,
                                 positions);
            return UniValue();
        }};
}

RPCHelpMan removeprunedfunds() {
    return RPCHelpMan{
        "removeprunedfunds",
        "\nDeletes the specified transaction from the wallet. Meant for use with pruned wallets "
        "and as a companion to importprunedfunds. This will affect wallet balances.\n",
        {
            {"txid", RPCArg::Type::HEX_TEXT, RPCArg::Presence::REQUIRED,
             "The hex-encoded id of the transaction you are deleting"},
        },
        RPCResult{RPCResult::Type::NOTHING, "", ""},
        RPCExampleText{
            CliHelpExample("removeprunedfunds",
                           "\"c54357a1ff9f4e792198e75c01fc633acc6d093abd67ec1849596637c3457bf2\"") +
            "\nAs a JSON-RPC call\n" +
            JsonRpcHelpExample(
                "removeprunedfunds",
                "\"c54357a1ff9f4e792198e75c01fc633acc6d093abd67ec1849596637c3457bf2\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = GetWalletForJSONRPCRequest(request);
            LOCK(wallet->cs_wallet);
            // The removal works on lists, so a single id goes in as a list of one and `removed`
            // tells whether it was there.
            std::vector<uint256> to_remove{ParseHashParam(request.params[0], "txid")};
            std::vector<uint256> removed;
            // Two failures are told apart: a removal that could not be carried out properly, and
            // one that ran but found no such transaction.
            if (wallet->RemoveSelectedTxs(to_remove, removed) != WalletLoadResult::Loaded) {
                Fail(RPC_WALLET_ERROR, "Could not properly delete the transaction.");
            }
            if (removed.empty())
                Fail(RPC_INVALID_PARAMETER, "Transaction does not exist in wallet.");
            return UniValue();
        }};
}

RPCHelpMan importdescriptors() {
    return RPCHelpMan{
        "importdescriptors",
        "\nImport descriptors. This will trigger a rescan of the blockchain based on the earliest "
        "timestamp of all descriptors being imported. Requires a new wallet backup.\n"
        "\nNote: This call can take over an hour to complete if using an early timestamp; during "
        "that time, other rpc calls\nmay report that the imported keys, addresses or scripts "
        "exist but related transactions are still missing.\n",
        {
            {"requests",
             RPCArg::Type::ARR,
             RPCArg::Presence::REQUIRED,
             "Data to be imported",
             {
                 {"",
                  RPCArg::Type::OBJ,
                  RPCArg::Presence::OPTIONAL_IMPLIED,
                  "",
                  {
                      {"desc", RPCArg::Type::TEXT, RPCArg::Presence::REQUIRED,
                       "Descriptor to import."},
                      {"active", RPCArg::Type::BOOLEAN, "false",
                       "Set this descriptor to be the active descriptor for the corresponding "
                       "output type/externality"},
                      {"range", RPCArg::Type::INDEX_RANGE, RPCArg::Presence::OPTIONAL_NAMED,
                       "If a ranged descriptor is used, this specifies the end or the range (in "
                       "the form [begin,end]) to import"},
                      {"next_index", RPCArg::Type::NUMBER, RPCArg::Presence::OPTIONAL_NAMED,
                       "If a ranged descriptor is set to active, this specifies the next index to "
                       "generate addresses from"},
                      {"timestamp",
                       RPCArg::Type::NUMBER,
                       RPCArg::Presence::REQUIRED,
                       "Time from which to start rescanning the blockchain for this descriptor, "
                       "in UNIX epoch time\nUse the string \"now\" to substitute the current "
                       "synced blockchain time.\n\"now\" can be specified to bypass scanning, for "
                       "outputs which are known to never have been used, and\n0 can be specified "
                       "to scan the entire blockchain. Blocks up to 2 hours before the earliest "
                       "timestamp\nof all descriptors being imported will be scanned.",
                       "",
                       {"timestamp | \"now\"", "integer / string"}},
                      {"internal", RPCArg::Type::BOOLEAN, "false",
                       "Whether matching outputs should be treated as not incoming payments "
                       "(e.g. change)"},
                      {"label", RPCArg::Type::TEXT, "''",
                       "Label to assign to the address, only allowed with internal=false"},
                  }},
             },
             "\"requests\""},
        },
        ListImportResult(),
        RPCExampleText{
            CliHelpExample("importdescriptors",
                           "'[{ \"desc\": \"<my descriptor>\", \"timestamp\":1455191478, "
                           "\"internal\": true }, { \"desc\": \"<my desccriptor 2>\", \"label\": "
                           "\"example 2\", \"timestamp\": 1455191480 }]'") +
            CliHelpExample("importdescriptors",
                           "'[{ \"desc\": \"<my descriptor>\", \"timestamp\":1455191478, "
                           "\"active\": true, \"range\": [0,100], \"label\": \"<my bech32 "
                           "wallet>\" }]'")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = GetWalletForJSONRPCRequest(request);
            if (!wallet->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) {
                Fail(RPC_WALLET_ERROR,
                     "importdescriptors is not available for non-descriptor wallets");
            }
            CheckRpcParamTypes(request.params, {UniValue::VARR});
            RescanReservation reserver(*wallet);
            // Reserved before the imports and in every case, because whether a scan is needed
            // shows only once a request has succeeded. A wallet busy with another rescan is
            // refused before anything changes.
            if (!reserver.Acquire()) Fail(RPC_WALLET_ERROR, RESCANNING_TEXT);

            const UniValue& requests = request.params[0];
            UniValue response(UniValue::VARR);
            int64_t lowest_timestamp = 0;
            int64_t now = 0;
            bool rescan = false;
            {
                LOCK(wallet->cs_wallet);
                RequireUnlockedWallet(*wallet);
                // The last processed block supplies two times. Its own time is the latest point a
                // scan may start from and is lowered by the requests; its median time past is what
                // "now" stands for.
                InternalCheck(wallet->chain().findBlock(
                    wallet->GetLastBlockHash(),
                    interfaces::FoundBlock().time(lowest_timestamp).mtpTime(now)));
                // Every timestamp before any import: a bad one in a later
                // request must not leave the earlier ones imported unscanned.
                std::vector<int64_t> timestamps;
                for (const UniValue& data : requests.getValues()) {
                    // Raised to at least 1, so a timestamp of 0, which asks for the whole chain,
                    // is stored as 1.
                    timestamps.push_back(std::max<int64_t>(ReadImportTimestamp(data, now), 1));
                }
                for (size_t i = 0; i < requests.size(); ++i) {
                    const UniValue result = ListImportRequestResult<ImportDescriptorRequest>(
                        *wallet, requests[i], timestamps[i]);
                    // The start of the scan follows the earliest timestamp in the list. With a
                    // last block at 1000 and requests at 400 and 700 it becomes 400. The timestamp
                    // of a failed request counts as well.
                    lowest_timestamp = std::min(lowest_timestamp, timestamps[i]);
                    // One success is enough to make the scan worthwhile. An empty list, or one in
                    // which each request failed, returns its reply below without a scan.
                    if (!rescan) rescan = result["success"].get_bool();
                    response.push_back(result);
                }
                wallet->LinkKeyManagerSignals();
            }
            if (!rescan) return response;
            const int64_t scanned_time = wallet->RescanFromTime(lowest_timestamp, reserver, true);
            {
                // The lock was released for the scan and is taken again just for this step, which
                // comes before the abort check and so also happens after an aborted scan.
                LOCK(wallet->cs_wallet);
                wallet->ResubmitUnconfirmedToMempool();
            }
            // An abort is reported as an error for the whole call, in place of the list of
            // results; the descriptors already imported remain in the wallet.
            if (wallet->m_abort_rescan.load()) Fail(RPC_MISC_ERROR, "Rescan aborted by user.");
            return RebuildAfterPartialRescan(requests, response, scanned_time, lowest_timestamp,
                                             now, "descriptor with timestamp", "desc");
        }};
}

RPCHelpMan importmulti() {
    return RPCHelpMan{
        "importmulti",
        "\nImport addresses/scripts (with private or public keys, redeem script (P2SH)), "
        "optionally rescanning the blockchain from the earliest creation time of the imported "
        "scripts. Requires a new wallet backup.\nIf an address/script is imported without all "
        "of the private keys required to spend from that address, it will be watchonly. The "
        "'watchonly' option must be set to true in this case or a warning will be returned.\n"
        "Conversely, if all the private keys are provided and the address/script is spendable, "
        "the watchonly option must be set to false, or a warning will be returned.\n"
        "\nNote: This call can take over an hour to complete if rescan is true, during that "
        "time, other rpc calls\nmay report that the imported keys, addresses or scripts exist "
        "but related transactions are still missing.\n" +
            PROGRESS_NOTE,
        {
            {"requests",
             RPCArg::Type::ARR,
             RPCArg::Presence::REQUIRED,
             "Data to be imported",
             {
                 {"",
                  RPCArg::Type::OBJ,
                  RPCArg::Presence::OPTIONAL_IMPLIED,
                  "",
                  {
                      {"desc", RPCArg::Type::TEXT, RPCArg::Presence::OPTIONAL_NAMED,
                       "Descriptor to import. If using descriptor, do not also provide "
                       "address/scriptPubKey, scripts, or pubkeys"},
                      {"scriptPubKey",
                       RPCArg::Type::TEXT,
                       RPCArg::Presence::REQUIRED,
                       "Type of scriptPubKey (string for script, json for address). Should not be "
                       "provided if using a descriptor",
                       "",
                       {"\"<script>\" | { \"address\":\"<address>\" }", "string / json"}},
                      {"timestamp",
                       RPCArg::Type::NUMBER,
                       RPCArg::Presence::REQUIRED,
                       "Creation time of the key expressed in UNIX epoch time,\n"
                       "                                                              or the "
                       "string \"now\" to substitute the current synced blockchain time. The "
                       "timestamp of the oldest\n"
                       "                                                              key will "
                       "determine how far back blockchain rescans need to begin for missing "
                       "wallet transactions.\n"
                       "                                                              \"now\" "
                       "can be specified to bypass scanning, for keys which are known to never "
                       "have been used, and\n"
                       "                                                              0 can be "
                       "specified to scan the entire blockchain. Blocks up to 2 hours before "
                       "the earliest key\n"
                       "                                                              creation "
                       "time of all keys being imported by the importmulti call will be "
                       "scanned.",
                       "",
                       {"timestamp | \"now\"", "integer / string"}},
                      {"redeemscript", RPCArg::Type::TEXT, RPCArg::Presence::OPTIONAL_NAMED,
                       "Allowed only if the scriptPubKey is a P2SH or P2SH-P2WSH "
                       "address/scriptPubKey"},
                      {"witnessscript", RPCArg::Type::TEXT, RPCArg::Presence::OPTIONAL_NAMED,
                       "Allowed only if the scriptPubKey is a P2SH-P2WSH or P2WSH "
                       "address/scriptPubKey"},
                      {"pubkeys",
                       RPCArg::Type::ARR,
                       "empty array",
                       "Array of strings giving pubkeys to import. They must occur in P2PKH or "
                       "P2WPKH scripts. They are not required when the private key is also "
                       "provided (see the \"keys\" argument).",
                       {{"pubKey", RPCArg::Type::TEXT, RPCArg::Presence::OPTIONAL_IMPLIED, ""}}},
                      {"keys",
                       RPCArg::Type::ARR,
                       "empty array",
                       "Array of strings giving private keys to import. The corresponding "
                       "public keys must occur in the output or redeemscript.",
                       {{"key", RPCArg::Type::TEXT, RPCArg::Presence::OPTIONAL_IMPLIED, ""}}},
                      {"range", RPCArg::Type::INDEX_RANGE, RPCArg::Presence::OPTIONAL_NAMED,
                       "If a ranged descriptor is used, this specifies the end or the range (in "
                       "the form [begin,end]) to import"},
                      {"internal", RPCArg::Type::BOOLEAN, "false",
                       "Stating whether matching outputs should be treated as not incoming "
                       "payments (also known as change)"},
                      {"watchonly", RPCArg::Type::BOOLEAN, "false",
                       "Stating whether matching outputs should be considered watchonly."},
                      {"label", RPCArg::Type::TEXT, "''",
                       "Label to assign to the address, only allowed with internal=false"},
                      {"keypool", RPCArg::Type::BOOLEAN, "false",
                       "Stating whether imported public keys should be added to the keypool for "
                       "when users request new addresses. Only allowed when wallet private keys "
                       "are disabled"},
                  }},
             },
             "\"requests\""},
            {"options",
             RPCArg::Type::OBJ,
             RPCArg::Presence::OPTIONAL_NAMED,
             "",
             {
                 {"rescan", RPCArg::Type::BOOLEAN, "true",
                  "Stating if should rescan the blockchain after all imports"},
             },
             "\"options\""},
        },
        ListImportResult(),
        RPCExampleText{
            CliHelpExample("importmulti",
                           "'[{ \"scriptPubKey\": { \"address\": \"<my address>\" }, "
                           "\"timestamp\":1455191478 }, { \"scriptPubKey\": { \"address\": \"<my "
                           "2nd address>\" }, \"label\": \"example 2\", \"timestamp\": "
                           "1455191480 }]'") +
            CliHelpExample("importmulti",
                           "'[{ \"scriptPubKey\": { \"address\": \"<my address>\" }, "
                           "\"timestamp\":1455191478 }]' '{ \"rescan\": false}'")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = GetWalletForJSONRPCRequest(request);
            CheckRpcParamTypes(request.params, {UniValue::VARR, UniValue::VOBJ});
            GetLegacyKeyManagerOrThrow(*wallet, true);
            const UniValue& requests = request.params[0];
            bool rescan = true;
            // The options object may be missing altogether, or present without this field; either
            // way the scan stays on.
            if (!request.params[1].isNull() && request.params[1].exists("rescan")) {
                rescan = request.params[1]["rescan"].get_bool();
            }
            RescanReservation reserver(*wallet);
            // Without a rescan no reservation is taken, so the import is possible while another
            // scan is running.
            if (rescan && !reserver.Acquire()) Fail(RPC_WALLET_ERROR, RESCANNING_TEXT);

            int64_t now = 0;
            int64_t lowest_timestamp = 0;
            bool rescan_earned = false;
            UniValue response(UniValue::VARR);
            {
                LOCK(wallet->cs_wallet);
                RequireUnlockedWallet(*wallet);
                // Gives the starting bound for the scan, from the last block's own time, and the
                // meaning of "now", from its median time past.
                InternalCheck(wallet->chain().findBlock(
                    wallet->GetLastBlockHash(),
                    interfaces::FoundBlock().time(lowest_timestamp).mtpTime(now)));
                // Run for its exceptions alone; the values are read again below. A request without
                // a usable timestamp ends the call here, before the first import.
                for (const UniValue& data : requests.getValues()) ReadImportTimestamp(data, now);
                for (const UniValue& data : requests.getValues()) {
                    const int64_t timestamp = std::max<int64_t>(ReadImportTimestamp(data, now), 1);
                    const UniValue result =
                        ListImportRequestResult<ImportMultiRequest>(*wallet, data, timestamp);
                    response.push_back(result);
                    // The start time is tracked only if a scan will follow. It is lowered by
                    // failed requests too, whereas the scan itself has to be earned by at least
                    // one success.
                    if (rescan) {
                        if (result["success"].get_bool()) rescan_earned = true;
                        lowest_timestamp = std::min(lowest_timestamp, timestamp);
                    }
                }
            }
            // Without a scan the results stand as the imports reported them, and nothing is
            // resubmitted to the mempool.
            if (!rescan || !rescan_earned || requests.empty()) return response;
            const int64_t scanned_time = wallet->RescanFromTime(lowest_timestamp, reserver, true);
            {
                LOCK(wallet->cs_wallet);
                wallet->ResubmitUnconfirmedToMempool();
            }
            if (wallet->m_abort_rescan.load()) Fail(RPC_MISC_ERROR, "Rescan aborted by user.");
            // The request list is passed along because the timestamps in it decide which successes
            // a partial scan turns into failures.
            return RebuildAfterPartialRescan(requests, response, scanned_time, lowest_timestamp,
                                             now, "key with creation timestamp", "key");
        }};
}

void RescanAfterImport(CWallet& wallet, const RescanReservation& reserver, int64_t start_time,
                       bool update) {
    // The abort is tested ahead of the result, so that a scan the user stopped is reported as such
    // and not as a chain that could not be read. A returned time later than the start means a gap:
    // with a start of 0 a result of 0 is complete, and 5000 raises the error. cs_wallet is not
    // held by the commands that call this.
    const int64_t scanned_to = wallet.RescanFromTime(start_time, reserver, update);
    if (wallet.m_abort_rescan.load()) Fail(RPC_MISC_ERROR, "Rescan aborted by user.");
    if (scanned_to > start_time) {
        Fail(RPC_WALLET_ERROR,
             "Rescan was unable to fully rescan the blockchain. Some transactions may be missing.");
    }
}

// Gives a number back as it stands, including zero and negative ones; raising it to 1 is left to
// the list imports. The string "now" yields the `now` passed in, and any other string or type is
// refused. The errors are thrown as UniValue objects, and since the list imports read the
// timestamps outside ListImportRequestResult, a bad one fails the call instead of a single
// request.
int64_t ReadImportTimestamp(const UniValue& request, int64_t now) {
    if (!request.exists("timestamp")) {
        Fail(RPC_TYPE_ERROR, "Missing required timestamp field for key");
    }
    const UniValue& value = request["timestamp"];
    if (value.isNum()) return value.get_int64();
    if (value.isStr() && value.get_str() == "now") return now;
    Fail(RPC_TYPE_ERROR,
         StringFormat("Expected number or \"now\" timestamp value for key. got type %s",
                      uvTypeName(value.type())));
}

std::span<const CRPCCommand::Factory> DumpRpcDefinitions() {
    // Static, because the returned span merely points at the array and has to remain valid after
    // the call. The entries are the functions themselves, so a definition is built when its
    // factory is called; a new command becomes known to users of this list by an entry here.
    static constexpr CRPCCommand::Factory DEFINITIONS[] = {
        abortrescan,       dumpprivkey,  dumpwallet,        importaddress,
        importdescriptors, importmulti,  importprivkey,     importprunedfunds,
        importpubkey,      importwallet, removeprunedfunds,
    };
    return DEFINITIONS;
}
