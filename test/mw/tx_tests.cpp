// Byte layouts, ids and texts of inputs, output messages, outputs, kernels
// and peg coins, and the readers' refusals of hostile bytes.
#include <gtest/gtest.h>
#include <mw/crypto/Hasher.h>
#include <mw/models/tx/Input.h>
#include <mw/models/tx/Kernel.h>
#include <mw/models/tx/Output.h>
#include <mw/models/tx/PegInCoin.h>
#include <mw/models/tx/PegOutCoin.h>

#include "lib/hex.h"
#include "mw/mw_test_util.h"

using mwtest::Concat;
using mwtest::Repeat;
using testlib::FromHex;

// The order pinned here is features, output id, commitment, optional input key after the output
// key, optional extra data, signature. Each part has its own filler byte, so two swapped fields of
// equal size would show up in the comparison.
TEST(MwInput, LayoutsByFeature) {
    // With feature byte 0 both optional fields are absent, leaving 1 + 32 + 33 + 33 + 64 = 163
    // bytes.
    EXPECT_EQ(Input().Serialized(), Repeat(0, 163));

    const std::vector<uint8_t> fixed =
        Concat({Repeat(0x21, 32), Repeat(0x62, 33), Repeat(0x63, 33)});
    struct Case {
        uint8_t features;
        std::vector<uint8_t> extra;
        std::vector<uint8_t> expected;
    };
    // Bit 0x01 adds the 33-byte input key and bit 0x02 the extra data behind a length. With both
    // bits and {7, 8} the size is 1 + 98 + 33 + 3 + 64 = 199 bytes.
    const Case cases[] = {
        {0x00, {}, Concat({{0x00}, fixed, Repeat(0x64, 64)})},
        {0x01, {}, Concat({{0x01}, fixed, Repeat(0x61, 33), Repeat(0x64, 64)})},
        // An empty extra-data vector is still written as its length.
        {0x02, {}, Concat({{0x02}, fixed, {0x00}, Repeat(0x64, 64)})},
        {0x03, {7, 8}, Concat({{0x03}, fixed, Repeat(0x61, 33), {0x02, 7, 8}, Repeat(0x64, 64)})},
        // Extra data without its bit is neither written nor hashed.
        {0x00, {7, 8}, Concat({{0x00}, fixed, Repeat(0x64, 64)})},
        // Bits without a meaning are carried as they are.
        {0x80, {}, Concat({{0x80}, fixed, Repeat(0x64, 64)})},
    };
    for (const Case& c : cases) {
        const Input input = mwtest::MakeInput(0x21, c.features, c.extra);
        const std::vector<uint8_t> bytes = input.Serialized();
        // The cast makes a failure print the feature byte as a number; a uint8_t would be streamed
        // as a character.
        EXPECT_EQ(bytes, c.expected) << int(c.features);
        // The hash is taken over the whole serialization, so the signature is part of it. A change
        // to the byte layout therefore changes input hashes too.
        EXPECT_EQ(input.GetHash(), Blake3OfBytes(bytes));

        const Input read = mwtest::ReadExactly<Input>(bytes);
        // Bytes are compared rather than extra data, because in the case that has {7, 8} without
        // its bit those two bytes do not survive the write.
        EXPECT_EQ(read.Serialized(), bytes);
        EXPECT_EQ(read.GetHash(), input.GetHash());
        EXPECT_EQ(read.GetInputPubKey().has_value(), (c.features & 0x01) != 0);
    }
}

TEST(MwInput, TextNamesTheSpentOutput) {
    const Input input = mwtest::MakeInput(0xc4);
    EXPECT_EQ(input.Format(), "Input(ID=" + mwtest::Id(0xc4).Format() + ")");
    EXPECT_EQ(input.GetCommitment(), mwtest::Commit(0x62));
}

TEST(MwOutputMessage, LayoutsByFeature) {
    // The standard fields are the 33-byte key exchange key, the view tag, the 8-byte masked value
    // and the 16-byte masked nonce, 58 bytes together. Bit 0x01 switches them on or off as one
    // group.
    const std::vector<uint8_t> standard =
        Concat({Repeat(0x51, 33), {0x7a}, {8, 7, 6, 5, 4, 3, 2, 1}, Repeat(0x52, 16)});
    struct Case {
        uint8_t features;
        std::vector<uint8_t> extra;
        std::vector<uint8_t> expected;
    };
    // Without bit 0x01 the standard fields take no space at all, so a message with no features is
    // a single byte.
    const Case cases[] = {
        {0x00, {}, {0x00}},
        {0x01, {}, Concat({{0x01}, standard})},
        {0x02, {9}, {0x02, 0x01, 9}},
        {0x03, {9, 9}, Concat({{0x03}, standard, {0x02, 9, 9}})},
    };
    for (const Case& c : cases) {
        const OutputMessage message = mwtest::Message(c.features, c.extra);
        const std::vector<uint8_t> bytes = message.Serialized();
        EXPECT_EQ(bytes, c.expected) << int(c.features);
        EXPECT_EQ(message.GetHash(), Blake3OfBytes(bytes));
        const OutputMessage read = mwtest::ReadExactly<OutputMessage>(bytes);
        EXPECT_EQ(read.Serialized(), bytes);
        EXPECT_EQ(read.GetHash(), message.GetHash());
    }
    // One feature byte and the 58 bytes of standard fields. The output sizes and offsets in the
    // tests below build on this 59.
    EXPECT_EQ(mwtest::Message(0x01).Serialized().size(), 59u);
}

TEST(MwOutput, LayoutAndId) {
    const Output output = mwtest::MakeOutput(0x10);
    const std::vector<uint8_t> bytes = output.Serialized();
    // Three 33-byte points, the 59-byte message, the 675-byte proof and the 64-byte signature: 99
    // + 59 + 675 + 64 = 897. The assertion stops the test before the long byte comparison if a
    // size is off.
    ASSERT_EQ(bytes.size(), 897u);
    const std::vector<uint8_t> message = output.GetOutputMessage().Serialized();
    EXPECT_EQ(bytes, Concat({Repeat(0x10, 33), Repeat(0x11, 33), Repeat(0x12, 33), message,
                             Repeat(0x13, 675), Repeat(0x14, 64)}));

    // The id hashes the message and proof only through their hashes.
    const std::vector<uint8_t> id_input = Concat(
        {Repeat(0x10, 33), Repeat(0x11, 33), Repeat(0x12, 33), Blake3OfBytes(message).ToVector(),
         Blake3OfBytes(Repeat(0x13, 675)).ToVector(), Repeat(0x14, 64)});
    // The 59-byte message and the 675-byte proof each shrink to a 32-byte hash: 99 + 32 + 32 + 64
    // = 227.
    ASSERT_EQ(id_input.size(), 227u);
    EXPECT_EQ(output.GetOutputID(), Blake3OfBytes(id_input));
    // Unlike inputs and kernels, an output does not hash its own serialization: GetHash gives the
    // id computed from the 227 bytes above.
    EXPECT_EQ(output.GetHash(), output.GetOutputID());
    EXPECT_EQ(output.Format(), "Output(ID=" + output.GetOutputID().Format() + ")");

    const Output read = mwtest::ReadExactly<Output>(bytes);
    EXPECT_EQ(read.Serialized(), bytes);
    EXPECT_EQ(read.GetOutputID(), output.GetOutputID());

    // Three extra bytes and their one-byte length make the message, and with it the output, 4
    // bytes longer.
    const Output with_extra = mwtest::MakeOutput(0x10, 0x03, {1, 2, 3});
    EXPECT_EQ(with_extra.Serialized().size(), 897u + 4u);
    EXPECT_EQ(mwtest::ReadExactly<Output>(with_extra.Serialized()).GetOutputID(),
              with_extra.GetOutputID());
}

TEST(MwOutput, EveryFieldReachesTheId) {
    const std::vector<uint8_t> bytes = mwtest::MakeOutput(0x10).Serialized();
    // The reference id comes from the same read path as the changed ones, so a difference can only
    // stem from the flipped bit.
    const mw::Hash id = mwtest::ReadExactly<Output>(bytes).GetOutputID();
    // One byte in each field: commitment, keys, message, proof, signature.
    for (size_t offset : {0u, 40u, 70u, 100u, 133u, 140u, 150u, 500u, 880u}) {
        // The message spans bytes 99 to 157, the proof 158 to 832 and the signature 833 to 896.
        // Offsets 100, 133, 140 and 150 hit the message's key, view tag, masked value and nonce.
        // Byte 99, its feature byte, is left out: flipping bit 0x01 there would drop the standard
        // fields and shift what follows.
        std::vector<uint8_t> changed = bytes;
        changed[offset] ^= 0x01;
        EXPECT_NE(mwtest::ReadExactly<Output>(changed).GetOutputID(), id) << offset;
    }
}

TEST(MwOutput, CopiesShareTheProof) {
    auto source = std::make_unique<Output>(mwtest::MakeOutput(0x30));
    const Output copy = *source;
    EXPECT_EQ(copy.GetRangeProof().get(), source->GetRangeProof().get());
    // The two owners are the source and the copy. This count also relies on the getter handing out
    // a reference; a pointer returned by value would be a third owner while the expression is
    // evaluated.
    EXPECT_EQ(copy.GetRangeProof().use_count(), 2);
    // Destroying the source must leave the proof alive through the copy's share of the ownership.
    source.reset();
    ASSERT_TRUE(copy.GetRangeProof());
    EXPECT_EQ(copy.GetRangeProof()->GetProofBytes(), Repeat(0x33, 675));
    EXPECT_EQ(copy.GetOutputID(), mwtest::MakeOutput(0x30).GetOutputID());
}

using mwtest::KernelWithFeatures;

TEST(MwKernel, EveryFeatureCombinationRoundTrips) {
    // Bytes each field adds: VarInt 100; VarInt 1000; count, VarInt 300 and
    // 23 script bytes, VarInt 5 and 4 script bytes; VarInt 300; key; 3 bytes
    // with their length.
    const std::pair<uint8_t, size_t> field_sizes[] = {
        {0x01, 1}, {0x02, 2}, {0x04, 1 + 2 + 23 + 1 + 4}, {0x08, 2}, {0x10, 33}, {0x20, 4}};
    // Six feature bits name a field, so 0 to 63 covers each combination of them. With all six set
    // the fields add 1 + 2 + 31 + 2 + 33 + 4 = 73 bytes to the fixed 98.
    for (int features = 0; features < 64; ++features) {
        const Kernel kernel = KernelWithFeatures(static_cast<uint8_t>(features));
        // Feature byte, excess and signature are present whatever the bits say.
        size_t expected_size = 1 + 33 + 64;
        for (const auto& [bit, size] : field_sizes) {
            if (features & bit) expected_size += size;
        }
        const std::vector<uint8_t> bytes = kernel.Serialized();
        EXPECT_EQ(bytes.size(), expected_size) << features;
        // The kernel id covers the signature as well, so signing the same kernel contents with a
        // different result gives a different id.
        EXPECT_EQ(kernel.GetKernelID(), Blake3OfBytes(bytes));

        const Kernel read = mwtest::ReadExactly<Kernel>(bytes);
        EXPECT_EQ(read.Serialized(), bytes) << features;
        EXPECT_EQ(read.GetKernelID(), kernel.GetKernelID());
        EXPECT_EQ(read.GetPegOuts(), kernel.GetPegOuts());
        EXPECT_EQ(read.GetLockHeight(), kernel.GetLockHeight());
        EXPECT_EQ(read.GetStealthExcess().has_value(), (features & 0x10) != 0);
        EXPECT_EQ(read.GetExtraData(), kernel.GetExtraData());
    }
}

TEST(MwKernel, KnownLayouts) {
    const Kernel fee_only = mwtest::FeeKernel(100);
    // A fee of 100 is below 128 and fits one VarInt byte, 0x64. It stands between the feature byte
    // and the excess, which makes 1 + 1 + 33 + 64 = 99 bytes.
    EXPECT_EQ(fee_only.Serialized(), Concat({{0x01, 0x64}, Repeat(0x70, 33), Repeat(0x71, 64)}));
    EXPECT_EQ(fee_only.Serialized().size(), 99u);

    // Bits 0x40 and 0x80 name no field but are kept.
    const Kernel high_bits(0xc1, 5, std::nullopt, {}, std::nullopt, std::nullopt, {},
                           mwtest::Commit(1), mwtest::Sig(2));
    EXPECT_EQ(mwtest::ReadExactly<Kernel>(high_bits.Serialized()).GetFeatures(), 0xc1);

    // A peg-out bit with no peg-outs, or an extra-data bit with no bytes,
    // is refused: the writer would leave the empty list out, and the bytes
    // written would no longer read back as the same kernel.
    const std::pair<uint8_t, std::string> empty_lists[] = {
        {0x04, "Pegout list must not be empty"}, {0x20, "Kernel extra data must not be empty"}};
    for (const auto& [bit, error] : empty_lists) {
        // The zero after the feature byte is the count or length of the empty list. The excess and
        // signature follow in full, so the refusal cannot be put down to missing bytes.
        const std::vector<uint8_t> bytes =
            Concat({{bit, 0x00}, Repeat(0x92, 33), Repeat(0x93, 64)});
        EXPECT_EQ(mwtest::ReadError(bytes, [](CDataStream& in) { Kernel().ReadFromStream(in); }),
                  error);
    }
}

TEST(MwKernel, SupplyChangeOrderAndText) {
    const Kernel mixed(0x07, 10, 1000, {PegOutCoin(300, {1}), PegOutCoin(200, {2})}, std::nullopt,
                       std::nullopt, {}, mwtest::Commit(1), mwtest::Sig(2));
    // Peg-ins add to the supply, peg-outs and the fee take from it: 1000 - (300 + 200) - 10 = 490.
    EXPECT_EQ(mixed.GetSupplyChange(), 490);
    EXPECT_EQ(KernelWithFeatures(0).GetSupplyChange(), 0);

    const Kernel fee = mwtest::FeeKernel(10);
    const Kernel pegin = mwtest::PegInKernel(1000);
    // The kernel that brings coins in sorts before the one that only pays a fee. Sorted
    // transaction bodies depend on this order.
    EXPECT_TRUE(pegin < fee);
    EXPECT_FALSE(fee < pegin);
    // A kernel must not be less than itself, or std::sort would have undefined behaviour.
    EXPECT_FALSE(fee < fee);

    const Kernel a = mwtest::FeeKernel(10, 0x10);
    const Kernel b = mwtest::FeeKernel(10, 0x20);
    // Both kernels pay a fee of 10, so the supply change cannot separate them and the id decides.
    // Exactly one of the two comparisons must hold, which keeps the order independent of how the
    // kernels arrived.
    EXPECT_NE(a < b, b < a);
    EXPECT_EQ(a < b, a.GetKernelID() < b.GetKernelID());

    const Kernel plain = KernelWithFeatures(0);
    EXPECT_EQ(plain.Format(), "kern(kernel_id:" + plain.GetKernelID().Format() + ", commit:" +
                                  mwtest::Commit(0x92).Format() + ", pegin: 0, pegout: 0, fee: 0)");
    EXPECT_EQ(mixed.Format(), "kern(kernel_id:" + mixed.GetKernelID().Format() +
                                  ", commit:" + mwtest::Commit(1).Format() +
                                  ", pegin: 1000, pegout: 500, fee: 10)");
}

TEST(MwPegCoins, LayoutsAndTexts) {
    const PegInCoin pegin(1000, mwtest::Id(0x0f));
    // VarInt puts the high group first and adds one for each continued byte: 0x86 0x68 reads as (6
    // + 1) * 128 + 104 = 1000.
    EXPECT_EQ(pegin.Serialized(), Concat({{0x86, 0x68}, Repeat(0x0f, 32)}));
    EXPECT_EQ(mwtest::ReadExactly<PegInCoin>(pegin.Serialized()), pegin);
    EXPECT_EQ(pegin.Format(),
              "PegInCoin(kernel_id: " + mwtest::Id(0x0f).Format() + ", amount: 1000)");

    const PegOutCoin pegout(7, {0x00, 0x14, 0xab});
    // The amount 7, the script length 3, then the script itself.
    EXPECT_EQ(pegout.Serialized(), (std::vector<uint8_t>{0x07, 0x03, 0x00, 0x14, 0xab}));
    EXPECT_EQ(mwtest::ReadExactly<PegOutCoin>(pegout.Serialized()), pegout);
    EXPECT_EQ(pegout.Format(), "PegOutCoin(scriptPubKey:0014ab, amount:7)");
}

TEST(MwReaders, HostileBytesAreRefused) {
    // A complete excess and signature. Appended to a malformed field, they make sure that the
    // field itself is refused and not the end of the stream.
    const std::vector<uint8_t> tail = Concat({Repeat(0x92, 33), Repeat(0x93, 64)});
    auto kernel = [](CDataStream& s) { Kernel().ReadFromStream(s); };
    auto input = [](CDataStream& s) { Input().ReadFromStream(s); };
    auto output = [](CDataStream& s) { Output().ReadFromStream(s); };
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        std::function<void(CDataStream&)> read;
        std::string error;
    };
    // The lock height decodes to 2147483648 and the fee to 2^63, each one above the largest value
    // of its signed type. The extra-data length 0x02000001 is one above the stream's size limit.
    // The length 3 written as 0xfd 0x03 0x00 takes three bytes where one would do.
    const Case cases[] = {
        {"empty peg-out script", Concat({{0x04, 0x01, 0x05, 0x00}, tail}), kernel,
         "Pegout scriptPubKey must not be empty"},
        {"lock height above int32", Concat({{0x08, 0x86, 0xfe, 0xfe, 0xff, 0x00}, tail}), kernel,
         "ReadVarInt(): size too large"},
        {"fee above int64", Concat({{0x01}, FromHex("fefefefefefefeff00"), tail}), kernel,
         "ReadVarInt(): size too large"},
        {"kernel cut in the signature", Concat({{0x00}, Repeat(0x92, 33), Repeat(0x93, 63)}),
         kernel, "CDataStream::read(): end of data"},
        {"peg-out count without peg-outs", Concat({{0x04, 0xfe, 0x00, 0x00, 0x00, 0x01}}), kernel,
         "CDataStream::read(): end of data"},
        {"extra data above the size limit", Concat({{0x20, 0xfe, 0x01, 0x00, 0x00, 0x02}, tail}),
         kernel, "ReadCompactSize(): size too large"},
        {"non-canonical extra-data length", Concat({{0x20, 0xfd, 0x03, 0x00, 1, 2, 3}, tail}),
         kernel, "non-canonical ReadCompactSize()"},
        {"input cut after its keys", Repeat(0, 99), input, "CDataStream::read(): end of data"},
        {"input key announced, missing", Concat({{0x01}, Repeat(0, 98 + 64)}), input,
         "CDataStream::read(): end of data"},
        {"output cut in the proof", Concat({Repeat(0, 99), {0x00}, Repeat(0, 600)}), output,
         "CDataStream::read(): end of data"},
    };
    for (const Case& c : cases) {
        // The exact text is compared, so a reader that fails for another reason than the intended
        // one does not pass.
        EXPECT_EQ(mwtest::ReadError(c.bytes, c.read), c.error) << c.what;
    }
}
