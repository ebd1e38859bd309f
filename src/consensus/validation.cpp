/*
 * Scans the coinbase outputs from the end, so the first match met is the last one.
 */
#include <consensus/validation.h>

#include <algorithm>

int WitnessCommitmentIndex(const CBlock& block) {
    if (block.vtx.empty()) return -1;
    const std::vector<CTxOut>& outputs = block.vtx[0]->vout;
    for (size_t i = outputs.size(); i-- > 0;) {
        const CScript& script = outputs[i].scriptPubKey;
        // The size test comes first so that std::equal never reads past a short script.
        if (script.size() >= MINIMUM_WITNESS_COMMITMENT &&
            std::equal(std::begin(WITNESS_COMMITMENT_HEADER), std::end(WITNESS_COMMITMENT_HEADER),
                       script.begin())) {
            return static_cast<int>(i);
        }
    }
    return -1;
}
