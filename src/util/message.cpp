/*
 * Signs and verifies text messages with recoverable signatures, so a verifier needs only the
 * address and no public key. Both directions go through SignedMessageHash: signing turns that hash
 * into a compact signature and then Base64, while verification decodes the Base64, recovers a
 * public key from the same hash and compares that key's hash with the address.
 */
#include <hash.h>
#include <key_io.h>
#include <pubkey.h>
#include <script/standard.h>
#include <serialize.h>
#include <streams.h>
#include <util/message.h>
#include <util/strencodings.h>

#include <cassert>
#include <variant>
#include <vector>

const std::string MessageMagic = "Tarnvale Signed Message:\n";

uint256 SignedMessageHash(const std::string& message) {
    HashingWriter hasher(SERIALIZE_TYPE_HASHING, 0);
    hasher.WriteString(MessageMagic);
    hasher.WriteString(message);
    return hasher.GetHash();
}

bool SignMessageText(const CKey& key, const std::string& message, std::string& signature) {
    std::vector<unsigned char> compact;
    if (!key.SignCompactRecoverable(SignedMessageHash(message), compact)) return false;
    signature = ToBase64(compact);
    return true;
}

MessageVerifyResult VerifyMessageText(const std::string& address, const std::string& signature,
                                      const std::string& message) {
    const CTxDestination dest = AddressTextToDestination(address);
    if (!IsValidDestination(dest)) return MessageVerifyResult::InvalidAddress;
    // Only a key hash can be compared with a recovered key, so other destinations end here, before
    // the signature is decoded.
    const PKHash* key_hash = std::get_if<PKHash>(&dest);
    if (key_hash == nullptr) return MessageVerifyResult::AddressHasNoKey;

    bool invalid = false;
    const std::vector<unsigned char> compact = FromBase64Bytes(signature.c_str(), &invalid);
    if (invalid) return MessageVerifyResult::MalformedSignature;

    CPubKey pubkey;
    if (!pubkey.RecoverFromCompactSig(SignedMessageHash(message), compact)) {
        return MessageVerifyResult::KeyNotRecovered;
    }
    // A signature over another message can still yield some key, just a different one, so this
    // comparison decides.
    return PKHash(pubkey) == *key_hash ? MessageVerifyResult::Ok : MessageVerifyResult::NotSigned;
}

std::string SigningResultText(MessageSignResult result) {
    switch (result) {
        case MessageSignResult::Ok:
            return "No error";
        case MessageSignResult::PrivateKeyNotAvailable:
            return "Private key not available";
        case MessageSignResult::SigningFailed:
            return "Sign failed";
    }
    // Reached only by a value outside the enumeration; the return serves builds where assert is
    // compiled out.
    assert(false);
    return {};
}
