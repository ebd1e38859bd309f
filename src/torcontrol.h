// The Tor control connection's option defaults.
//
// Thread safety: constants only.

#ifndef TARNVALE_TORCONTROL_H
#define TARNVALE_TORCONTROL_H

// "-torcontrol": where the Tor control port listens.
inline constexpr const char* DefaultTorControlAddress = "127.0.0.1:9051";
// "-listenonion": create an onion service when listening.
static constexpr bool DEFAULT_LISTEN_ONION = true;

#endif  // TARNVALE_TORCONTROL_H
