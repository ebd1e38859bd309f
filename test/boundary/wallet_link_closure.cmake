cmake_minimum_required(VERSION 3.25)
# Checks the link closure of the wallet layer written at configure time
# (-DCLOSURE_FILE=...): it must hold none of the validation, peer-manager,
# index or node-layer libraries.
file(READ ${CLOSURE_FILE} closure)
message(STATUS "tarnvale_wallet links: ${closure}")
foreach(forbidden IN ITEMS tarnvale_validation tarnvale_net_processing tarnvale_index tarnvale_init
    tarnvale_zmq)
  if("${forbidden}" IN_LIST closure)
    message(FATAL_ERROR "tarnvale_wallet links ${forbidden}")
  endif()
endforeach()
foreach(required IN ITEMS tarnvale_common tarnvale_interfaces tarnvale_chain tarnvale_storage
    tarnvale_policy)
  if(NOT "${required}" IN_LIST closure)
    message(FATAL_ERROR "tarnvale_wallet does not link ${required}")
  endif()
endforeach()
message(STATUS "wallet link closure holds")
