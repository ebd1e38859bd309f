/*
 * Validates a body on its own, without a header: structure, amount totals, signatures and range
 * proofs, stopping at the first check that fails. The signatures of kernels, inputs and outputs go
 * into one batch and the range proofs into a second, and each batch yields a single verdict for
 * the whole body.
 */
#include <mw/consensus/SignedMessages.h>
#include <mw/consensus/Sums.h>
#include <mw/crypto/Bulletproofs.h>
#include <mw/crypto/Schnorr.h>
#include <mw/exceptions/TARNVException.h>
#include <mw/exceptions/ValidationException.h>
#include <mw/models/tx/TxBody.h>

namespace {

using Code = EConsensusError;

bool SignaturesVerify(const TxBody& body) {
    std::vector<SignedMessage> messages;
    messages.reserve(body.GetKernels().size() + body.GetInputs().size() + body.GetOutputs().size());
    for (const Kernel& kernel : body.GetKernels()) messages.push_back(KernelSignedMessage(kernel));
    for (const Input& input : body.GetInputs()) messages.push_back(InputSignedMessage(input));
    for (const Output& output : body.GetOutputs()) messages.push_back(OutputSignedMessage(output));
    // One bad signature fails the whole batch, and the result does not tell which record held it.
    return SchnorrOps::BatchVerify(messages);
}

bool RangeProofsVerify(const TxBody& body) {
    std::vector<ProofData> proofs;
    proofs.reserve(body.GetOutputs().size());
    for (const Output& output : body.GetOutputs()) proofs.push_back(ProofDataOf(output));
    return BulletproofOps::BatchVerify(proofs);
}

}  // namespace

void TxBody::Validate() const {
    CheckStructure();

    if (!AmountTotalsFit(*this)) throw ValidationException(Code::BLOCK_SUMS, "Validate");

    // Bytes that name no point or signature make a record unverifiable:
    // the body is invalid, not the validating thread's problem.
    bool valid;
    // Only CryptoException becomes a verdict; any other exception, such as std::bad_alloc, leaves
    // Validate as it is.
    try {
        valid = SignaturesVerify(*this);
    } catch (const CryptoException&) {
        valid = false;
    }
    if (!valid) throw ValidationException(Code::INVALID_SIG, "Validate");

    try {
        valid = RangeProofsVerify(*this);
    } catch (const CryptoException&) {
        valid = false;
    }
    if (!valid) throw ValidationException(Code::BULLETPROOF, "Validate");
}
