// The wallet's name for the coin-control settings, which live with its
// interface (interfaces/coin_control.h).

#ifndef TARNVALE_WALLET_COINCONTROL_H
#define TARNVALE_WALLET_COINCONTROL_H

#include <interfaces/coin_control.h>

#endif  // TARNVALE_WALLET_COINCONTROL_H
