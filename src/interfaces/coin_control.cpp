#include <interfaces/coin_control.h>
#include <util/system.h>

void CoinControlSettings::Reset() {
    change_dest = CNoDestination();
    change_type.reset();
    add_inputs = true;
    allow_other_inputs = false;
    allow_watch_only = false;
    override_fee_rate = false;
    fee_rate.reset();
    confirm_target.reset();
    signal_rbf.reset();
    avoid_partial_spends = gArgs.GetFlagArg("-avoidpartialspends", false);
    avoid_address_reuse = false;
    fee_mode = FeeMode::Unset;
    min_depth = 0;
    max_depth = DEFAULT_MAX_DEPTH;
    exclude_mweb = false;
    exclude_canonical = false;
    selected.clear();
}
