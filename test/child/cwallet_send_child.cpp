// A child process of the wallet send crash tests, so that the parent can end
// it with SIGKILL while its wallet sends and look at what a restart finds.
// The node is a real regtest node over <node_dir>; the wallet a legacy HD
// wallet in <format> ("bdb" or "sqlite") in <wallet_dir>, with key pools of
// 20, so that every send's change key makes the pool top up.
//
// Usage:
//   cwallet_send_child make <format> <node_dir> <wallet_dir>
//       Makes the wallet, mines MATURE_COINS blocks paying it and enough
//       blocks after them for those coins to mature, and closes both.
//   cwallet_send_child send <format> <node_dir> <wallet_dir> <kill_at>
//       Opens both and makes SENDS payments (sendtoaddress's own path) to a
//       foreign address, printing "sent <txid>" after each. Every write,
//       erasure, transaction start and commit the wallet sends to its
//       database during the payments is a step, counted from 0; before step
//       <kill_at> (-1: never) the child prints "pool <txid>" for every
//       transaction the node's pool holds (what was broadcast) and kills
//       itself with SIGKILL. Prints "sent steps <n>".
//   cwallet_send_child check <format> <node_dir> <wallet_dir>
//       Prints what the file holds before any start: "file <txid>" for each
//       "tx" record and "pooled <key id>" for each key-pool entry. Then opens
//       the wallet on the node and prints, for each output of each payment
//       it holds that does not pay the foreign address, "change <txid> <key
//       id> <1 when the wallet can spend it, else 0>"; then "done".
// Exit status 0 when the work ran, 2 for bad arguments, 3 on a failure.
#include <chainparams.h>
#include <cwallet/cwallet_node.h>
#include <key_io.h>
#include <logging.h>
#include <univalue.h>
#include <wallet/coincontrol.h>
#include <wallet/crash_records.h>
#include <wallet/forwarding_database.h>
#include <wallet/kill_child.h>
#include <interfaces/wallet_types.h>
#include <wallet/rpc_send.h>
#include <wallet/walletdb.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr int MATURE_COINS = 6;
constexpr int SENDS = 4;

using killchild::FormatOf;

// The foreign address every payment goes to: the witness program of the
// anyone-can-spend script, which no wallet key solves.
CTxDestination Payee() {
    CTxDestination dest;
    (void)OutputScriptToDestination(ifacetest::TrueP2wshScript(), dest);
    return dest;
}

std::string KeyIdOfWitnessKeyScript(const CScript& script) {
    // OP_0 <20 bytes>
    if (script.size() != 22 || script[0] != 0x00 || script[1] != 20) return "none";
    return BytesToHex(std::span<const unsigned char>(script.data() + 2, 20));
}

int Make(DatabaseFormatKind format, const std::string& node_dir, const std::string& wallet_dir) {
    fs::create_directories(fs::PathFromString(node_dir));
    ifacetest::InProcessNode node(fs::PathFromString(node_dir));
    if (!node.Start()) return 3;
    int status = 0;
    {
        cwallettest::ChainWallet wallet(&node.Chain(), fs::PathFromString(wallet_dir), format);
        if (wallet.Open() != WalletLoadResult::Loaded) {
            status = 3;
        } else {
            cwallettest::MineTo(node, wallet.NewAddress(OutputType::BECH32), MATURE_COINS);
            cwallettest::MineElsewhere(node, 100);
            wallet.Sync();
        }
        wallet.Close();
    }
    node.Stop();
    return status;
}

int Send(DatabaseFormatKind format, const std::string& node_dir, const std::string& wallet_dir,
         long kill_at) {
    ifacetest::InProcessNode node(fs::PathFromString(node_dir));
    if (!node.Start()) return 3;
    // Steps count from the first payment on; opening the wallet writes too.
    bool counting = false;
    long steps = 0;
    const auto step = [&] {
        if (!counting) return;
        if (steps == kill_at) {
            const UniValue pool = node.Rpc("getrawmempool", "[]");
            for (size_t i = 0; i < pool.size(); ++i) {
                std::printf("pool %s\n", pool[i].get_str().c_str());
            }
            std::fflush(stdout);
            std::raise(SIGKILL);
        }
        ++steps;
    };
    int status = 0;
    {
        cwallettest::ChainWallet wallet(
            &node.Chain(), fs::PathFromString(wallet_dir), format, "w",
            [&step](std::unique_ptr<WalletDatabase> db) -> std::unique_ptr<WalletDatabase> {
                return std::make_unique<walletdbtest::ForwardingDatabase>(std::move(db), step);
            });
        if (wallet.Open(/*must_exist=*/true) != WalletLoadResult::Loaded) {
            status = 3;
        } else {
            counting = true;
            for (int i = 0; i < SENDS; ++i) {
                TxRecipient recipient;
                recipient.receiver = ScriptOrStealth::FromDestination(Payee());
                recipient.amount = COIN;
                UniValue txid;
                {
                    LOCK(wallet->cs_wallet);
                    txid = SendToRecipients(*wallet, CoinControlSettings(), {recipient}, {}, false);
                }
                std::printf("sent %s\n", txid.get_str().c_str());
                std::fflush(stdout);
            }
            counting = false;
        }
        wallet.Close();
    }
    node.Stop();
    std::printf("sent steps %ld\n", steps);
    std::fflush(stdout);
    return status;
}

int Check(DatabaseFormatKind format, const std::string& node_dir, const std::string& wallet_dir) {
    // The records are read before the node, which selects it again, starts.
    SelectNetwork("regtest");
    {
        std::unique_ptr<WalletDatabase> db =
            cwallettest::OpenWalletDatabase(fs::PathFromString(wallet_dir), format, true);
        if (!db) return 3;
        {
            WalletRecordBatch batch(*db);
            walletcrash::Records records;
            if (!walletcrash::ReadAll(batch.Batch(), records)) return 3;
            for (const auto& [key_bytes, value] : records) {
                CDataStream key(key_bytes, SERIALIZE_TYPE_DISK, WALLET_DB_VERSION);
                std::string type;
                try {
                    key >> type;
                    if (type == DBKeys::TX) {
                        uint256 id;
                        key >> id;
                        std::printf("file %s\n", id.ToHex().c_str());
                    } else if (type == DBKeys::POOL) {
                        int64_t index = 0;
                        key >> index;
                        KeyPoolEntry entry;
                        if (!batch.ReadPoolEntry(index, entry)) return 3;
                        const KeyId id(entry.vchPubKey);
                        std::printf("pooled %s\n", BytesToHex(std::span<const unsigned char>(
                                                                  id.begin(), id.size()))
                                                       .c_str());
                    }
                } catch (const std::exception&) {
                    continue;
                }
            }
        }
        db->Close();
    }
    ifacetest::InProcessNode node(fs::PathFromString(node_dir));
    if (!node.Start()) return 3;
    int status = 0;
    {
        cwallettest::ChainWallet wallet(&node.Chain(), fs::PathFromString(wallet_dir), format);
        if (wallet.Open(/*must_exist=*/true) != WalletLoadResult::Loaded) {
            status = 3;
        } else {
            const CScript payee = DestinationToOutputScript(Payee());
            LOCK(wallet->cs_wallet);
            for (const auto& [id, wtx] : wallet->mapWallet) {
                const auto& outs = wtx.tx->vout;
                if (std::none_of(outs.begin(), outs.end(),
                                 [&](const CTxOut& out) { return out.scriptPubKey == payee; })) {
                    continue;  // not a payment
                }
                for (const CTxOut& out : outs) {
                    if (out.scriptPubKey == payee) continue;
                    const bool mine =
                        wallet->IsMineForScript(ScriptOrStealth(out.scriptPubKey)) ==
                        Ownership::SPENDABLE;
                    std::printf("change %s %s %d\n", id.ToHex().c_str(),
                                KeyIdOfWitnessKeyScript(out.scriptPubKey).c_str(), mine ? 1 : 0);
                }
            }
        }
        wallet.Close();
    }
    node.Stop();
    std::printf("done\n");
    std::fflush(stdout);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // The node logs to its own directory.
    const std::string mode = argc > 1 ? argv[1] : "";
    const std::optional<DatabaseFormatKind> format = FormatOf(argc > 2 ? argv[2] : "");
    if (!format || argc < 5) {
        std::fprintf(stderr, "usage: %s make|send|check bdb|sqlite <node_dir> <wallet_dir> ...\n",
                     argv[0]);
        return 2;
    }
    cwallettest::UseKeyPoolOf(20);
    int status = 2;
    try {
        if (mode == "make" && argc == 5) status = Make(*format, argv[3], argv[4]);
        if (mode == "send" && argc == 6) {
            status = Send(*format, argv[3], argv[4], std::atol(argv[5]));
        }
        if (mode == "check" && argc == 5) status = Check(*format, argv[3], argv[4]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        status = 3;
    } catch (const UniValue& error) {
        std::fprintf(stderr, "%s\n", error.write().c_str());
        status = 3;
    }
    if (status == 2) std::fprintf(stderr, "bad arguments\n");
    return status;
}
