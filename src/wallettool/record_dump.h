// The record dump of a wallet file: every stored record as a line of text,
// so that a wallet moves between the two file formats and comes back byte
// for byte. (Not the key dump that the "dumpwallet" command writes: this one
// holds the records as the file holds them, encrypted keys encrypted.)
//
// The text, every line ended by a line feed:
//   TARNVALE_WALLET_DUMP,1     the magic and the version of the dump format
//   format,bdb                 the format of the file it was made from:
//                              "bdb" or "sqlite"
//   <key>,<value>              one record a line, in the file's order: the
//                              key's and the value's bytes in lower-case hex,
//                              two digits a byte; the key is never empty
//   checksum,<64 digits>       SHA-256 of every byte before this line, in
//                              lower-case hex
// Nothing follows the checksum line, and no key stands twice.
//
// Thread safety: plain functions over the caller's values. Errors: the
// reader returns false with the line and the reason; nothing throws, and no
// input makes it read outside the text.
#ifndef TARNVALE_WALLETTOOL_RECORD_DUMP_H
#define TARNVALE_WALLETTOOL_RECORD_DUMP_H

#include <streams.h>
#include <wallet/database_interface.h>
#include <wallet/offline.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

// The version this program writes and the only one it reads.
inline constexpr int WALLET_DUMP_VERSION = 1;
inline constexpr std::string_view WALLET_DUMP_MAGIC = "TARNVALE_WALLET_DUMP";
// The line of the first record: the magic's and the format's lines come
// first.
inline constexpr size_t WALLET_DUMP_FIRST_RECORD_LINE = 3;

struct WalletDump {
    DatabaseFormatKind format{DatabaseFormatKind::FORMAT_BDB};
    WalletRecordList records;
};

// "bdb" or "sqlite"; FormatFromName gives false for any other text.
std::string_view FormatNameOf(DatabaseFormatKind format);
[[nodiscard]] bool FormatFromName(std::string_view name, DatabaseFormatKind& format);

// Appends the dump's whole text to `out` (wiped memory: it holds the keys).
void WriteWalletDump(const WalletDump& dump, WipedByteVector& out);

// Why a text is no dump: the 1-based line it was found on, and the reason.
struct DumpReadError {
    size_t line{0};
    std::string reason;
};

// Reads a dump's whole text into `dump`.
// Returns: false with `error` for a first line that is not the magic and a
// version, a missing or unknown version, a missing or unknown format, a line
// that is not a record, a key that stands twice, a missing, wrong or
// misplaced checksum, a last line without its line feed, a line ending in a
// carriage return (CR LF line ends) and any text after the checksum line;
// `dump` then holds no records. Texts quoted from the dump show a byte that
// is not printable ASCII as \xNN.
[[nodiscard]] bool ReadWalletDump(std::span<const unsigned char> text, WalletDump& dump,
                                  DumpReadError& error);

#endif  // TARNVALE_WALLETTOOL_RECORD_DUMP_H
