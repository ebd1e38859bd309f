/*
 * Renders one wallet transaction as an HTML page. toHtml fetches the summary, state and order form
 * in a single wallet call, then appends the pieces in reading order: status, parties, amounts,
 * notes, sizes, order form and, when logging is on, debug data. The functions are static and share
 * no state; they pass on the same summary and return HTML fragments. partiesText and amountsText
 * depend on each other through the "to" note, since only one of them may write the recipient.
 */
#include <interfaces/node.h>
#include <key_io.h>
#include <policy/policy.h>
#include <qt/guiutil.h>
#include <qt/pelmintunits.h>
#include <qt/transactiondesc.h>
#include <qt/transactiontablemodel.h>
#include <script/address.h>
#include <script/standard.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

using interfaces::WalletOrderForm;
using interfaces::WalletTxState;
using interfaces::WalletTxSummary;

// Lock times below this are block heights; from this value on they are Unix times in seconds.
constexpr uint32_t LOCKTIME_THRESHOLD_VALUE = 500000000;

QString Amount(int unit, CAmount amount, bool plus = false) {
    return PelmintUnits::amountHtmlWithUnit(unit, amount, plus, DigitGrouping::Standard);
}

// Both arguments go in as HTML, unescaped, so a caller must escape free text such as notes before
// passing it.
QString Line(const QString& label, const QString& value) {
    return "<b>" + label + ":</b> " + value + "<br>";
}

// A missing key gives a null string, so callers need no lookup of their own.
QString ValueOf(const interfaces::WalletValueMap& map, const std::string& key) {
    const auto it = map.find(key);
    return it == map.end() ? QString() : QString::fromStdString(it->second);
}

// An entry that is present but empty counts as absent, which keeps bare labels off the page.
bool HasNonEmpty(const interfaces::WalletValueMap& map, const std::string& key) {
    const auto it = map.find(key);
    return it != map.end() && !it->second.empty();
}

// The label of `dest` followed by a space, or nothing without one.
QString LabelPrefix(interfaces::Wallet& wallet, const CTxDestination& dest) {
    std::string label;
    if (wallet.lookupAddressEntry(dest, &label, nullptr, nullptr) && !label.empty()) {
        // The space belongs to the label, so callers can append the address directly whether or
        // not there is a label.
        return GUIUtil::escapeHtmlStd(label) + " ";
    }
    return {};
}

QString OwnSuffix(Ownership to_self) {
    if (to_self == Ownership::SPENDABLE) return " (own address)";
    if (OwnershipMatches(to_self, Ownership::WATCH_ONLY)) return " (watch-only)";
    return {};
}

// An index past the end counts as not owned, so an ownership list shorter than its outputs or
// inputs is never read out of range.
Ownership OwnershipAt(const std::vector<Ownership>& list, size_t i) {
    return i < list.size() ? list[i] : Ownership::NO;
}

QString TrueFalse(bool value) {
    return value ? TransactionDesc::tr("true") : TransactionDesc::tr("false");
}

QString OwnershipFlags(Ownership own) {
    return " IsMine=" + TrueFalse(OwnershipMatches(own, Ownership::SPENDABLE)) +
           " IsWatchOnly=" + TrueFalse(OwnershipMatches(own, Ownership::WATCH_ONLY));
}

// The first occurrence of `needle` in `hay` at or after `from`, or npos.
size_t Find(const std::string& hay, const char* needle, size_t needle_size, size_t from = 0) {
    if (from > hay.size()) return std::string::npos;
    // The needle is raw bytes, so its length comes from the caller and not from a search for a
    // terminator.
    return hay.find(std::string(needle, needle_size), from);
}

}  // namespace

// The tests run in order: a transaction that is not final reports its lock time whatever its
// depth, and only then does the depth decide between conflicted, unconfirmed and confirmed.
QString TransactionDesc::statusText(const WalletTxSummary& details, const WalletTxState& state,
                                    bool inMempool, int numBlocks) {
    if (!state.is_final) {
        // The transaction's own lock time wins; the state's copy serves a summary without a
        // transaction.
        const uint32_t lock_time = details.tx ? details.tx->nLockTime : state.lock_time;
        if (lock_time < LOCKTIME_THRESHOLD_VALUE) {
            // The subtraction is done in signed 64 bits, as an unsigned one would wrap once the
            // height had passed. Lock time 1000 at 990 blocks gives 10 more blocks.
            return tr("Open for %n more block(s)", "",
                      static_cast<int>(static_cast<int64_t>(lock_time) - numBlocks));
        }
        return tr("Open until %1").arg(GUIUtil::timestampText(lock_time));
    }
    const int depth = state.depth;
    // A negative depth counts the confirmations of the conflicting transaction: -3 is shown as 3.
    if (depth < 0) return tr("conflicted with a transaction with %1 confirmations").arg(-depth);
    if (depth == 0) {
        QString text = tr("0/unconfirmed, %1")
                           .arg(inMempool ? tr("in memory pool") : tr("not in memory pool"));
        if (state.is_abandoned) text += ", " + tr("abandoned");
        return text;
    }
    // Six confirmations are the border: 5 reads "5/unconfirmed", 6 reads "6 confirmations".
    if (depth < 6) return tr("%1/unconfirmed").arg(depth);
    return tr("%1 confirmations").arg(depth);
}

// Picks at most one origin, in this order: mined, the stored "from" note, then a net receipt. The
// "to" note is handled separately and can follow any of them.
QString TransactionDesc::partiesText(interfaces::Wallet& wallet, const WalletTxSummary& details,
                                     const TableTxRecord& rec) {
    QString text;
    const CAmount net = details.credit - details.debit;
    if (details.is_coinbase) {
        text += Line(tr("Source"), tr("Generated"));
    } else if (HasNonEmpty(details.value_map, "from")) {
        text += Line(tr("From"), GUIUtil::escapeHtml(ValueOf(details.value_map, "from")));
    } else if (net > 0) {
        // For a receipt the record's address is the receiving one, so the sender is given as
        // unknown. An address that is invalid or not in the address book adds no lines.
        const CTxDestination dest = AddressTextToDestination(rec.record.m_address);
        std::string label;
        Ownership ownership = Ownership::NO;
        if (IsValidDestination(dest) &&
            wallet.lookupAddressEntry(dest, &label, &ownership, nullptr)) {
            text += Line(tr("From"), tr("unknown"));
            text += "<b>" + tr("To") + ":</b> " + GUIUtil::escapeHtmlStd(rec.record.m_address);
            const QString owned =
                ownership == Ownership::SPENDABLE ? tr("own address") : tr("watch-only");
            if (!label.empty()) {
                text +=
                    " (" + owned + ", " + tr("label") + ": " + GUIUtil::escapeHtmlStd(label) + ")";
            } else {
                text += " (" + owned + ")";
            }
            text += "<br>";
        }
    }
    if (HasNonEmpty(details.value_map, "to")) {
        // at() cannot throw here, because HasNonEmpty has just found the key.
        const std::string to = details.value_map.at("to");
        text += "<b>" + tr("To") + ":</b> ";
        text += LabelPrefix(wallet, AddressTextToDestination(to));
        text += GUIUtil::escapeHtmlStd(to) + "<br>";
    }
    return text;
}

// Chooses between three layouts: coins that are still maturing, a net receipt as one credit, and
// all else itemised. The net amount closes each of them.
QString TransactionDesc::amountsText(interfaces::Wallet& wallet, const WalletTxSummary& details,
                                     const WalletTxState& state, int unit) {
    QString text;
    const CAmount net = details.credit - details.debit;
    // While coins mature the summary's credit can be zero, so the outputs are added up here to
    // show what is to come.
    if (state.blocks_to_maturity > 0 && details.credit == 0) {
        CAmount total = 0;
        for (const interfaces::WalletOutputInfo& out : details.outputs) {
            total += wallet.outputCreditChecked(out.output, Ownership::ALL);
        }
        text += "<b>" + tr("Credit") + ":</b> ";
        // Outside the main chain there is no maturity to count down to, so the sum is left out as
        // well.
        if (state.is_in_main_chain) {
            text += Amount(unit, total) + " (" +
                    tr("matures in %n more block(s)", "", state.blocks_to_maturity) + ")";
        } else {
            text += "(" + tr("not accepted") + ")";
        }
        text += "<br>";
    } else if (net > 0) {
        text += Line(tr("Credit"), Amount(unit, net));
    } else {
        // Finds the weakest ownership in a list by numeric value, so it relies on the order of the
        // Ownership enumerators, with NO lowest. A single foreign entry brings the result down to
        // NO; an empty list leaves the start value.
        auto smallest = [](Ownership start, const std::vector<Ownership>& list) {
            uint8_t low = static_cast<uint8_t>(start);
            for (Ownership o : list) low = std::min(low, static_cast<uint8_t>(o));
            return static_cast<Ownership>(low);
        };
        const Ownership fromMe = smallest(Ownership::SPENDABLE, details.input_ownership);
        // Outputs and peg-outs are chained, so toMe differs from NO only if the wallet owns every
        // one of both kinds. Without peg-outs the result of the outputs stands.
        const Ownership toMe = smallest(smallest(Ownership::SPENDABLE, details.output_ownership),
                                        details.pegout_ownership);
        // All inputs belong to the wallet, so it paid for the whole transaction and each output
        // can be shown as a debit.
        if (fromMe != Ownership::NO) {
            if (fromMe == Ownership::WATCH_ONLY) text += Line(tr("From"), tr("watch-only"));
            // With a "to" note partiesText has already written the recipient; writing the address
            // here too would repeat it.
            const bool noToNote = !HasNonEmpty(details.value_map, "to");
            for (size_t i = 0; i < details.outputs.size(); ++i) {
                const interfaces::WalletOutputInfo& out = details.outputs[i];
                const Ownership toSelf = OwnershipAt(details.output_ownership, i);
                // Outputs that return from spendable inputs to the spendable wallet are not
                // payments to others, so they get no lines. With watch-only inputs they are still
                // listed.
                if (toSelf == Ownership::SPENDABLE && fromMe == Ownership::SPENDABLE) continue;
                CTxDestination dest;
                if (noToNote && out.address.ToDestination(dest)) {
                    text += "<b>" + tr("To") + ":</b> " + LabelPrefix(wallet, dest) +
                            GUIUtil::escapeHtmlStd(ScriptOrStealthToText(out.address)) +
                            OwnSuffix(toSelf) + "<br>";
                }
                text += Line(tr("Debit"), Amount(unit, -out.amount));
                // An output the wallet also owns, such as a watch-only one, is credited back right
                // after its debit, so the pair cancels out.
                if (toSelf != Ownership::NO) text += Line(tr("Credit"), Amount(unit, out.amount));
            }
            // Peg-outs are kept apart from the outputs but follow the same rules. They carry a raw
            // script instead of an address, so the destination has to be extracted from it.
            for (size_t i = 0; i < details.pegouts.size(); ++i) {
                const PegOutCoin& pegout = details.pegouts[i];
                const Ownership toSelf = OwnershipAt(details.pegout_ownership, i);
                if (toSelf == Ownership::SPENDABLE && fromMe == Ownership::SPENDABLE) continue;
                const std::vector<uint8_t>& bytes = pegout.GetScriptPubKey();
                CTxDestination dest;
                if (OutputScriptToDestination(CScript(bytes.begin(), bytes.end()), dest)) {
                    text += "<b>" + tr("To") + ":</b> " + LabelPrefix(wallet, dest) +
                            GUIUtil::escapeHtmlStd(DestinationToAddressText(dest)) +
                            OwnSuffix(toSelf) + "<br>";
                }
                const CAmount amount = static_cast<CAmount>(pegout.GetAmount());
                text += Line(tr("Debit"), Amount(unit, -amount));
                if (toSelf != Ownership::NO) text += Line(tr("Credit"), Amount(unit, amount));
            }
            // Nothing went to anyone else: a payment to self. Change is taken off so that only the
            // moved part counts: credit 10 with change 4 gives a total debit of -6 and a total
            // credit of 6.
            if (toMe != Ownership::NO) {
                const CAmount value = details.credit - details.change;
                text += Line(tr("Credit"), Amount(unit, details.credit));
                text += Line(tr("Change"), Amount(unit, details.change));
                text += Line(tr("Total debit"), Amount(unit, -value));
                text += Line(tr("Total credit"), Amount(unit, value));
            }
            // Shown only in this branch, where the wallet funded all inputs, and only when it is
            // above zero.
            if (details.fee > 0) text += Line(tr("Transaction fee"), Amount(unit, -details.fee));
        } else {
            // At least one input is foreign, so outputs can't be assigned to a payer. Only the
            // wallet's own inputs, outputs and peg-outs are listed, each with its own amount.
            for (size_t i = 0; i < details.inputs.size(); ++i) {
                if (OwnershipAt(details.input_ownership, i) == Ownership::NO) continue;
                text += Line(tr("Debit"),
                             Amount(unit, -wallet.inputDebit(details.inputs[i], Ownership::ALL)));
            }
            for (size_t i = 0; i < details.outputs.size(); ++i) {
                if (OwnershipAt(details.output_ownership, i) == Ownership::NO) continue;
                text += Line(tr("Credit"),
                             Amount(unit, wallet.outputCreditChecked(details.outputs[i].output,
                                                                     Ownership::ALL)));
            }
            for (size_t i = 0; i < details.pegouts.size(); ++i) {
                if (OwnershipAt(details.pegout_ownership, i) == Ownership::NO) continue;
                text += Line(tr("Credit"),
                             Amount(unit, static_cast<CAmount>(details.pegouts[i].GetAmount())));
            }
        }
    }
    // The only amount with an explicit plus sign, so that a gain and a loss are easy to tell
    // apart.
    text += Line(tr("Net amount"), Amount(unit, net, true));
    return text;
}

// Searches the bytes for known patterns instead of parsing the request or its certificates, and
// verifies no signature. `merchant` is left untouched whenever the result is false.
bool TransactionDesc::paymentRequestMerchant(const std::string& request, QString& merchant) {
    // The byte before the type name is its length, 0x0b for the 11 characters of "x509+sha256".
    // Matching it too avoids a hit on the bare text elsewhere.
    static const char SHA256_TYPE[] = "\x12\x0bx509+sha256";
    static const char SHA1_TYPE[] = "\x12\x09x509+sha1";
    // The size less one leaves out the literal's terminating zero, which the request does not
    // contain.
    if (Find(request, SHA256_TYPE, sizeof(SHA256_TYPE) - 1) == std::string::npos &&
        Find(request, SHA1_TYPE, sizeof(SHA1_TYPE) - 1) == std::string::npos) {
        return false;
    }
    static const char COMMON_NAME[] = "\x06\x03\x55\x04\x03";
    constexpr size_t CN_SIZE = sizeof(COMMON_NAME) - 1;
    const size_t issuer = Find(request, COMMON_NAME, CN_SIZE);
    if (issuer == std::string::npos) return false;
    // A certificate names its issuer before its subject, so the second match is taken as the
    // merchant. The search resumes after the first match so as not to find it again.
    const size_t subject = Find(request, COMMON_NAME, CN_SIZE, issuer + CN_SIZE);
    if (subject == std::string::npos) return false;
    // The string type, then one length byte, then the name; all of it must
    // lie inside the request, and a length of 0x80 or more is a multi-byte
    // length form that no name here uses.
    const size_t type_at = subject + CN_SIZE;
    // Both the type byte and the length byte must exist before either is read.
    if (request.size() < type_at + 2) return false;
    const auto type = static_cast<uint8_t>(request[type_at]);
    if (type != 0x13 && type != 0x0C) return false;
    const auto length = static_cast<uint8_t>(request[type_at + 1]);
    if (length >= 0x80) return false;
    const size_t name_at = type_at + 2;
    // Written as a subtraction, which cannot wrap because the check above ensures size >= name_at.
    // With 20 bytes and name_at 15, a length of 5 still fits and 6 does not.
    if (request.size() - name_at < length) return false;
    // The name has no terminator in the request, so its length must be passed.
    merchant = QString::fromUtf8(request.data() + name_at, length);
    return true;
}

// Keeps the order of the form's entries and skips other keys. A request without a recognisable
// merchant adds nothing.
QString TransactionDesc::paymentRequestText(const WalletOrderForm& orderForm) {
    QString text;
    for (const auto& [key, value] : orderForm) {
        if (key == "Message") {
            text += "<br><b>" + tr("Message") + ":</b><br>" + GUIUtil::escapeHtmlStd(value, true) +
                    "<br>";
        } else if (key == "PaymentRequest") {
            QString merchant;
            if (paymentRequestMerchant(value, merchant)) {
                text += "<b>" + tr("Merchant") + ":</b> " +
                        GUIUtil::escapeHtml(merchant + tr(" (Certificate was not verified)")) +
                        "<br>";
            }
        }
    }
    return text;
}

QString TransactionDesc::debugText(interfaces::Node& node, interfaces::Wallet& wallet,
                                   const WalletTxSummary& details, const TableTxRecord& rec,
                                   int unit) {
    QString text = "<hr><br>" + tr("Debug information") + "<br><br>";
    // These first two loops list only what the wallet owns; the input and output lists further
    // down cover all entries.
    for (const TxInputRef& input : details.inputs) {
        if (wallet.inputOwnership(input) != Ownership::NO) {
            text += Line(tr("Debit"), Amount(unit, -wallet.inputDebit(input, Ownership::ALL)));
        }
    }
    for (const interfaces::WalletOutputInfo& out : details.outputs) {
        if (wallet.outputOwnership(out.output) != Ownership::NO) {
            text += Line(tr("Credit"),
                         Amount(unit, wallet.outputCreditChecked(out.output, Ownership::ALL)));
        }
    }
    text += "<br><b>" + tr("Transaction") + ":</b><br>" +
            GUIUtil::escapeHtmlStd(wallet.txRecordDebugText(rec.record), true);

    text += "<br><b>" + tr("Inputs") + ":</b><ul>";
    for (const TxInputRef& input : details.inputs) {
        const Ownership own = wallet.inputOwnership(input);
        text += "<li>";
        const OutputRef spent = input.SpentOutputRef();
        // Starts as a placeholder with m_txout cleared, so no made-up output is carried along
        // until one of the steps below supplies a real one.
        TxOutputRef prev{[] {
            TxOutputRef none{OutputRef{COutPoint{}}, CTxOut{}};
            none.m_txout.reset();
            return none;
        }()};
        bool known = node.LookUpUnspentOutput(spent, prev);
        // An MWEB input the node can't look up can still be named by its hash, which is enough for
        // the wallet queries below. Other inputs without a match show only their ownership flags.
        if (!known && input.IsMWEB()) {
            prev = TxOutputRef(input.AsMwebHash());
            known = true;
        }
        if (known) {
            CTxDestination dest;
            if (wallet.outputDestination(prev, dest)) {
                text += LabelPrefix(wallet, dest);
                text += QString::fromStdString(DestinationToAddressText(dest));
            }
            text += " " + tr("Amount") + "=" + Amount(unit, wallet.outputCredit(prev));
        }
        text += OwnershipFlags(own) + "</li>";
    }
    text += "</ul><br><b>" + tr("Outputs") + ":</b><ul>";
    for (const interfaces::WalletOutputInfo& out : details.outputs) {
        const Ownership own = wallet.outputOwnership(out.output);
        text += "<li>";
        CTxDestination dest;
        // An output without a destination still gets its amount and flags.
        if (out.address.ToDestination(dest)) {
            text += LabelPrefix(wallet, dest);
            text += QString::fromStdString(DestinationToAddressText(dest));
        }
        text += " " + tr("Amount") + "=" + Amount(unit, wallet.outputCredit(out.output));
        text += OwnershipFlags(own) + "</li>";
    }
    text += "</ul>";
    return text;
}

QString TransactionDesc::toHtml(interfaces::Node& node, interfaces::Wallet& wallet,
                                const TableTxRecord& rec, int unit) {
    WalletTxState state;
    WalletOrderForm orderForm;
    bool inMempool = false;
    int numBlocks = 0;
    // One call fills the summary, state, order form, mempool flag and block count together, so the
    // status line is built from values that belong to each other.
    const WalletTxSummary details =
        wallet.txDetails(rec.id, state, orderForm, inMempool, numBlocks);

    QString html;
    html.reserve(4000);
    html += "<html><font face='verdana, arial, helvetica, sans-serif'>";
    // This return is also what allows details.tx to be dereferenced further down.
    if (!details.tx) {
        // Abandoned and removed, or the wallet went: there is nothing left to
        // describe, and the empty record must not be read as a transaction.
        html += Line(tr("Transaction ID"), QString::fromStdString(rec.id.ToHex()));
        html += tr("This transaction is no longer in the wallet.") + "<br>";
        html += "</font></html>";
        return html;
    }
    html += Line(tr("Status"), statusText(details, state, inMempool, numBlocks));
    // A time of zero means none is known; the label stays with an empty value rather than showing
    // 1970.
    html += Line(tr("Date"), details.time != 0 ? GUIUtil::timestampText(details.time) : QString());
    html += partiesText(wallet, details, rec);
    html += amountsText(wallet, details, state, unit);

    // This note comes from the value map, the "Message" in paymentRequestText from the order form,
    // so a page may show both.
    if (HasNonEmpty(details.value_map, "message")) {
        html += "<br><b>" + tr("Message") + ":</b><br>" +
                GUIUtil::escapeHtml(ValueOf(details.value_map, "message"), true) + "<br>";
    }
    if (HasNonEmpty(details.value_map, "comment")) {
        html += "<br><b>" + tr("Comment") + ":</b><br>" +
                GUIUtil::escapeHtml(ValueOf(details.value_map, "comment"), true) + "<br>";
    }
    html += Line(tr("Transaction ID"), QString::fromStdString(rec.id.ToHex()));

    const CTransaction& tx = *details.tx;
    // A transaction may have neither ordinary inputs nor outputs and consist of its MWEB part
    // alone; then only the weight below is given.
    if (!tx.vin.empty() || !tx.vout.empty()) {
        html += "<b>" + tr("Transaction total size") + ":</b> " +
                QString::number(tx.TotalSerializedSize()) + " bytes<br>";
        html += "<b>" + tr("Transaction virtual size") + ":</b> " +
                QString::number(TxVirtualSize(tx, 0, 0)) + " bytes<br>";
    }
    if (tx.m_mwebTx) {
        html += Line(tr("Transaction MWEB weight"),
                     QString::number(tx.m_mwebTx->GetBody().CalcWeight()));
    }
    html += Line(tr("Component index"),
                 QString::fromStdString(wallet.txRecordComponentText(rec.record)));
    html += paymentRequestText(orderForm);

    if (details.is_coinbase) {
        html += "<br>" +
                tr("Generated coins must mature %1 blocks before they can be spent. When you "
                   "generated this block, it was broadcast to the network to be added to the "
                   "block chain. If it fails to get into the chain, its state will change to "
                   "\"not accepted\" and it won't be spendable. This may occasionally happen if "
                   "another node generates a block within a few seconds of yours.")
                    .arg(QString::number(COINBASE_MATURITY_BLOCKS)) +
                "<br>";
    }
    // Any enabled log category is enough, and the mask is read anew for each page.
    if (node.LogCategoryMask() != 0) html += debugText(node, wallet, details, rec, unit);
    html += "</font></html>";
    return html;
}
