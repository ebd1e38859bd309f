cmake_minimum_required(VERSION 3.25)
# Checks the link closure of tarnvale-wallet written at configure time
# (-DCLOSURE_FILE=...): it must hold none of the RPC server, the network
# layer, validation, the peer manager, the indexes, ZeroMQ, the node layer,
# the wallet's RPC layer or the GUI; it must hold the tool's own layer and
# the wallet core.
file(READ ${CLOSURE_FILE} closure)
message(STATUS "tarnvale-wallet links: ${closure}")
foreach(forbidden IN ITEMS tarnvale_rpc tarnvale_net tarnvale_validation tarnvale_net_processing
    tarnvale_index tarnvale_zmq tarnvale_init tarnvale_wallet tarnvale_qt tarnvale_cli)
  if("${forbidden}" IN_LIST closure)
    message(FATAL_ERROR "tarnvale-wallet links ${forbidden}")
  endif()
endforeach()
foreach(required IN ITEMS tarnvale_wallettool tarnvale_wallet_core)
  if(NOT "${required}" IN_LIST closure)
    message(FATAL_ERROR "tarnvale-wallet does not link ${required}")
  endif()
endforeach()
message(STATUS "tarnvale-wallet link closure holds")
