// mw::Coin: the wallet's record of one extension-block output it knows:
// what the chain does not reveal (amount, blinding factor, spending keys,
// the address paid).
//
// Layout (always written as version 2): version byte; VarInt
// address_index; optional spend key; optional blinding factor; VarInt
// amount; output id (32); optional sender key and optional address (since
// version 1); optional shared secret (since version 2). An optional is a
// flag byte, 1 followed by the value or 0. Versions 0 to 2 are read; on
// reading any flag other than 1 means absent.
//
// Errors: Unserialize throws std::ios_base::failure "Unsupported Coin
// version" above version 2, and the stream's failures on bad bytes; the
// record is then partly filled and must be discarded.
//
// Ownership: the record owns its keys, which are wiped on release.

#ifndef TARNVALE_MW_MODELS_WALLET_COIN_H
#define TARNVALE_MW_MODELS_WALLET_COIN_H

#include <mw/common/Serialize.h>
#include <mw/models/crypto/BigInteger.h>
#include <mw/models/crypto/BlindingFactor.h>
#include <mw/models/crypto/SecretKey.h>
#include <mw/models/wallet/StealthAddress.h>
#include <mw/traits/Serializable.h>

#include <cstdint>
#include <ios>
#include <optional>

namespace mw {

// The two address_index values that are no keychain index; every other value
// is one, 0 being the MWEB change address.
namespace AddressIndex {
// The wallet does not have the receiving address's index: the records the
// transaction builder makes for the outputs it pays to others.
inline constexpr uint32_t Unknown = 0xFFFFFFFF;
// The keychain recognised the output, but the address's spend key is an
// ordinary wallet key (its metadata carries no MWEB index).
inline constexpr uint32_t WalletKey = 0xFFFFFFFE;
}  // namespace AddressIndex

class Coin : public Traits::ISerializable {
public:
    static constexpr uint8_t CURRENT_VERSION = 2;

    uint32_t address_index = 0;
    std::optional<SecretKey> spend_key;
    std::optional<BlindingFactor> blind;
    uint64_t amount = 0;
    mw::Hash output_id;
    std::optional<SecretKey> sender_key;
    std::optional<StealthAddress> address;
    std::optional<SecretKey> shared_secret;

    std::vector<uint8_t> Serialized() const override { return mw::ser::ToBytes(*this); }

    template <typename Stream>
    void Serialize(Stream& s) const {
        mw::ser::WriteU8(s, CURRENT_VERSION);
        mw::ser::WriteVarInt<uint32_t>(s, address_index);
        mw::ser::WriteOptional(s, spend_key);
        mw::ser::WriteOptional(s, blind);
        mw::ser::WriteVarInt<uint64_t>(s, amount);
        output_id.WriteToStream(s);
        mw::ser::WriteOptional(s, sender_key);
        mw::ser::WriteOptional(s, address);
        mw::ser::WriteOptional(s, shared_secret);
    }

    template <typename Stream>
    void Unserialize(Stream& s) {
        const uint8_t version = mw::ser::ReadU8(s);
        if (version > CURRENT_VERSION) throw StreamFailure("Unsupported Coin version");
        address_index = mw::ser::ReadVarInt<uint32_t>(s);
        mw::ser::ReadOptional(s, spend_key);
        mw::ser::ReadOptional(s, blind);
        amount = mw::ser::ReadVarInt<uint64_t>(s);
        output_id.ReadFromStream(s);
        if (version >= 1) {
            mw::ser::ReadOptional(s, sender_key);
            mw::ser::ReadOptional(s, address);
        }
        if (version >= 2) mw::ser::ReadOptional(s, shared_secret);
    }

    template <typename Stream>
    void WriteToStream(Stream& s) const {
        Serialize(s);
    }
    template <typename Stream>
    void ReadFromStream(Stream& s) {
        Unserialize(s);
    }
};

}  // namespace mw

#endif  // TARNVALE_MW_MODELS_WALLET_COIN_H
