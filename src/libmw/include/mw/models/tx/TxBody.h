// The inputs, outputs and kernels of one extension-block transaction or of
// a whole extension block, with the totals and the weight that policy, fees
// and block building read.
//
// Canonical order: inputs and outputs by ascending output id, kernels by
// Kernel::operator<. Layout: CompactSize count and records, for each list.
//
// Thread safety: immutable after construction; read from any thread.

#ifndef TARNVALE_MW_MODELS_TX_TXBODY_H
#define TARNVALE_MW_MODELS_TX_TXBODY_H

#include <mw/common/Serialize.h>
#include <mw/models/tx/Input.h>
#include <mw/models/tx/Kernel.h>
#include <mw/models/tx/Output.h>
#include <mw/models/tx/PegInCoin.h>
#include <mw/models/tx/PegOutCoin.h>
#include <mw/traits/Serializable.h>

#include <cstdint>
#include <vector>

class TxBody : public Traits::ISerializable {
public:
    // Consensus limits of a body.
    static constexpr size_t MAX_INPUTS = 50000;
    static constexpr uint64_t MAX_WEIGHT = 200000;
    // Weight units: 42 bytes of variable data cost 1.
    static constexpr uint64_t BYTES_PER_WEIGHT = 42;
    static constexpr uint64_t OUTPUT_WEIGHT = 17;
    static constexpr uint64_t STANDARD_FIELDS_WEIGHT = 1;
    static constexpr uint64_t KERNEL_WEIGHT = 2;
    static constexpr uint64_t STEALTH_EXCESS_WEIGHT = 1;

    TxBody() = default;
    TxBody(std::vector<Input> inputs, std::vector<Output> outputs, std::vector<Kernel> kernels)
        : m_inputs(std::move(inputs)),
          m_outputs(std::move(outputs)),
          m_kernels(std::move(kernels)) {}

    const std::vector<Input>& GetInputs() const { return m_inputs; }
    const std::vector<Output>& GetOutputs() const { return m_outputs; }
    const std::vector<Kernel>& GetKernels() const { return m_kernels; }

    // MWEB weight: per input ceil(extra data / 42); per output 17, +1 with
    // standard message fields, + ceil(message extra data / 42); per kernel
    // 2, +1 with a stealth excess, + ceil(extra data / 42), + ceil(script /
    // 42) per peg-out. Stored lengths count whether or not they are written.
    uint64_t CalcWeight() const;

    int64_t SumFees() const;
    int64_t SumPegIns() const;
    int64_t SupplyChange() const;
    // Largest lock height over the kernels, starting from 0.
    int32_t MaxLockHeight() const;
    std::vector<PegInCoin> CollectPegIns() const;
    std::vector<PegOutCoin> CollectPegOuts() const;

    // The body rules that need no curve arithmetic, in consensus order:
    // input count, weight, order of inputs, outputs and kernels, then
    // uniqueness of input, output and kernel ids. Throws
    // ValidationException (function "Validate") with BLOCK_WEIGHT,
    // NOT_SORTED or DUPLICATES at the first failure. Full validation runs
    // these first, then the signature and range-proof batches.
    void CheckStructure() const;

    // The consensus rules that need no coin set: CheckStructure, then amount
    // totals that fit a signed 64-bit amount (else BLOCK_SUMS), then every
    // signature in one batch (kernels, inputs, outputs; INVALID_SIG) and
    // every range proof in one batch (BULLETPROOF). Both batches skip what
    // the verification caches already hold. Every failure, a commitment, key
    // or signature that does not parse included, is a ValidationException
    // with function "Validate"; nothing else escapes.
    void Validate() const;

    std::vector<uint8_t> Serialized() const override { return mw::ser::ToBytes(*this); }

    template <typename Stream>
    void WriteToStream(Stream& s) const {
        mw::ser::WriteList(s, m_inputs);
        mw::ser::WriteList(s, m_outputs);
        mw::ser::WriteList(s, m_kernels);
    }
    template <typename Stream>
    void ReadFromStream(Stream& s) {
        mw::ser::ReadList(s, m_inputs);
        mw::ser::ReadList(s, m_outputs);
        mw::ser::ReadList(s, m_kernels);
    }

private:
    std::vector<Input> m_inputs;
    std::vector<Output> m_outputs;
    std::vector<Kernel> m_kernels;
};

#endif  // TARNVALE_MW_MODELS_TX_TXBODY_H
