/*
 * Checks that a block carries a valid solution to the signet challenge script. Build turns the
 * block into two virtual transactions: to_spend holds the challenge as its output and commits to
 * the block, and to_sign spends that output with the solution taken from the coinbase.
 * CheckSignetBlockSolution then runs the script interpreter on that spend. A block that can't be
 * turned into the pair is rejected like one whose script fails.
 */
#include <consensus/merkle.h>
#include <consensus/validation.h>
#include <logging.h>
#include <script/interpreter.h>
#include <script/sigchecker.h>
#include <serialize.h>
#include <signet.h>
#include <streams.h>

#include <algorithm>
#include <exception>
#include <vector>

const uint32_t SIGNET_VERIFY_FLAGS = SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_DER_SIGNATURES |
                                     SCRIPT_VERIFY_ZERO_DUMMY | SCRIPT_VERIFY_WITNESS;

namespace {

// The solution is read as the network form of this protocol version.
constexpr int SIGNET_SOLUTION_VERSION = 209;

// The size must exceed the marker's, so a push of the bare marker holds no solution; this test
// also keeps std::equal within data.
bool IsSolutionPush(const std::vector<unsigned char>& data) {
    return data.size() > sizeof(SIGNET_SOLUTION_MARKER) &&
           std::equal(std::begin(SIGNET_SOLUTION_MARKER), std::end(SIGNET_SOLUTION_MARKER),
                      data.begin());
}

// The commitment script with the solution push cut back to the marker;
// `solution` receives the bytes after the marker when there was one.
CScript CutOutSolution(const CScript& script, std::optional<std::vector<unsigned char>>& solution) {
    CScript replacement;
    CScript::const_iterator pc = script.begin();
    opcodetype opcode;
    std::vector<unsigned char> data;
    while (ReadScriptOp(pc, script.end(), opcode, &data)) {
        // OP_0 is below this range and is copied as a plain opcode.
        const bool is_push = opcode >= 0x01 && opcode <= OP_PUSHDATA4;
        if (!is_push) {
            replacement << opcode;
        } else if (!solution && IsSolutionPush(data)) {
            // Only the first match is cut out; later marked pushes are copied whole and so stay
            // part of what is signed.
            solution.emplace(data.begin() + sizeof(SIGNET_SOLUTION_MARKER), data.end());
            replacement.PushBytes(SIGNET_SOLUTION_MARKER);
        } else {
            replacement.PushBytes(data);
        }
    }
    return replacement;
}

}  // namespace

std::optional<SignetSolutionTxs> SignetSolutionTxs::Build(const CBlock& block,
                                                          const CScript& challenge) {
    SignetSolutionTxs txs;
    CMutableTransaction& to_spend = txs.to_spend;
    CMutableTransaction& to_sign = txs.to_sign;
    to_spend.nVersion = to_sign.nVersion = 0;
    to_spend.nLockTime = to_sign.nLockTime = 0;
    to_spend.vin.emplace_back(COutPoint(), CScript() << OP_0, 0);
    to_spend.vout.emplace_back(0, challenge);
    to_sign.vin.emplace_back(COutPoint(), CScript(), 0);
    to_sign.vout.emplace_back(0, CScript() << OP_RETURN);

    if (block.vtx.empty()) return std::nullopt;
    CMutableTransaction modified_cb(*block.vtx[0]);

    const int commitment_index = WitnessCommitmentIndex(block);
    if (commitment_index == -1) return std::nullopt;

    CScript& commitment = modified_cb.vout.at(commitment_index).scriptPubKey;
    std::optional<std::vector<unsigned char>> solution;
    CScript replacement = CutOutSolution(commitment, solution);
    // With no solution the coinbase stays unchanged and to_sign keeps its empty scriptSig and
    // witness. That is not a failure here: the challenge script decides.
    if (solution) {
        commitment = std::move(replacement);
        try {
            VectorReader reader(SERIALIZE_TYPE_NETWORK, SIGNET_SOLUTION_VERSION, *solution);
            reader >> to_sign.vin[0].scriptSig;
            reader >> to_sign.vin[0].witness.stack;
            // Bytes left over after the witness stack make the solution invalid.
            if (!reader.empty()) return std::nullopt;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    std::vector<uint256> leaves;
    leaves.reserve(block.vtx.size());
    // The first leaf hashes the coinbase without the solution, since a signature can't cover
    // itself.
    leaves.push_back(modified_cb.GetHash());
    for (size_t i = 1; i < block.vtx.size(); ++i) leaves.push_back(block.vtx[i]->GetHash());
    const uint256 signet_merkle_root = MerkleRootOfHashes(std::move(leaves));

    std::vector<unsigned char> block_commitment;
    {
        PositionedVectorWriter writer(SERIALIZE_TYPE_NETWORK, 0, block_commitment, 0);
        // These fields take 4 + 32 + 32 + 4 = 72 bytes. The nonce is left out, so mining can go on
        // after signing.
        writer << block.nVersion << block.hashPrevBlock << signet_merkle_root << block.nTime;
    }
    to_spend.vin[0].scriptSig.PushBytes(block_commitment);
    // The hash covers the scriptSig, so this must follow the push of block_commitment.
    to_sign.vin[0].prevout = COutPoint(to_spend.GetHash(), 0);
    return txs;
}

bool CheckSignetBlockSolution(const CBlock& block, const Consensus::Params& params) {
    // The genesis block is accepted without a solution.
    if (block.GetHash() == params.hashGenesisBlock) return true;

    const CScript challenge = CScript::FromBytes(params.vSignetChallenge);
    const std::optional<SignetSolutionTxs> txs = SignetSolutionTxs::Build(block, challenge);
    if (!txs) {
        LogPrint(LogCategory::VALIDATION,
                 "CheckSignetBlockSolution: Errors in block (block solution parse failure)\n");
        return false;
    }

    const CTxIn& spend = txs->to_sign.vin[0];
    // Input 0 and the spent amount, 0 as Build sets it, go into the signature check.
    const MutableTransactionSignatureChecker checker(txs->to_sign, 0, txs->to_spend.vout[0].nValue);
    if (!VerifyInputScript(spend.scriptSig, txs->to_spend.vout[0].scriptPubKey, &spend.witness,
                           SIGNET_VERIFY_FLAGS, checker)) {
        LogPrint(LogCategory::VALIDATION,
                 "CheckSignetBlockSolution: Errors in block (block solution invalid)\n");
        return false;
    }
    return true;
}
