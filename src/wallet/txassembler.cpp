#include <util/check.h>
#include <wallet/txassembler.h>

CAmount SubtractedFeeShare(CAmount fee, uint32_t payers, bool first_payer) {
    InternalCheck(payers != 0);
    const CAmount share = fee / payers;
    return first_payer ? share + fee % payers : share;
}
