// Descriptor texts from users and RPC clients: what parses must print a
// text that parses back to itself, with and without its secrets, and must
// expand at any position the same way from the signing provider and from
// the extended-key cache it filled.
#include <chainparams.h>
#include <key.h>
#include <mw/exceptions/TARNVException.h>
#include <pubkey.h>
#include <script/address.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>

#include <cassert>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

void SetUp() {
    static const bool done = [] {
        StartEccSigning();
        VerifyContextRef::Acquire();
        SelectNetwork("main");
        return true;
    }();
    (void)done;
}

// Expands at `position` from the provider and, when that succeeds, again
// from the cache it filled; an extension-block descriptor without a scan
// secret refuses both ways.
void CheckExpansion(const std::string& text, int position, const FlatSigningProvider& keys) {
    FlatSigningProvider unused;
    std::string error;
    std::unique_ptr<Descriptor> desc = ParseDescriptorText(text, unused, error, true);
    assert(desc);
    std::vector<ScriptOrStealth> targets;
    FlatSigningProvider out;
    DescriptorXpubCache cache;
    bool expanded;
    try {
        expanded = desc->ExpandAt(position, keys, targets, out, &cache);
    } catch (const CryptoException&) {
        assert(text.find("mweb(") != std::string::npos);
        return;
    }
    if (!expanded) return;

    std::unique_ptr<Descriptor> fresh = ParseDescriptorText(text, unused, error, true);
    std::vector<ScriptOrStealth> cached_targets;
    FlatSigningProvider cached_out;
    assert(fresh->ExpandFromXpubCache(position, cache, cached_targets, cached_out));
    assert(cached_targets == targets);
    assert(cached_out.script_map == out.script_map);

    FlatSigningProvider private_out;
    desc->ExpandPrivateAt(position, keys, private_out);
    for (const ScriptOrStealth& target : targets) {
        const std::unique_ptr<Descriptor> inferred = DescriptorFromOutputTarget(target, out);
        assert(inferred && !inferred->ToText().empty());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SetUp();
    const std::string input(reinterpret_cast<const char*>(data), size);
    FlatSigningProvider keys;
    std::string error;
    const std::unique_ptr<Descriptor> desc = ParseDescriptorText(input, keys, error);
    if (!desc) return 0;

    const std::string text = desc->ToText();
    FlatSigningProvider again_keys;
    const std::unique_ptr<Descriptor> again = ParseDescriptorText(text, again_keys, error, true);
    assert(again);
    assert(again->ToText() == text);
    assert(again_keys.key_map.empty());
    assert(again->IsRanged() == desc->IsRanged());
    assert(again->OutputTypeOf() == desc->OutputTypeOf());

    std::string private_text;
    if (desc->ToPrivateText(keys, private_text)) {
        FlatSigningProvider private_keys;
        const std::unique_ptr<Descriptor> secret =
            ParseDescriptorText(private_text, private_keys, error, true);
        assert(secret);
        assert(secret->ToText() == text);
    }

    for (const int position : {0, 1, 0x7FFFFFFF}) CheckExpansion(text, position, keys);
    return 0;
}
