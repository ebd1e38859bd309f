cmake_minimum_required(VERSION 3.25)
# Checks the link closure of tarnvale-cli written at configure time
# (-DCLOSURE_FILE=...): of the project's libraries it may hold only the
# client's own layer, the RPC protocol layer, the node base (the program's
# texts), the utilities and the cryptography below them; it must hold the
# first two.
file(READ ${CLOSURE_FILE} closure)
message(STATUS "tarnvale-cli links: ${closure}")
set(allowed tarnvale_cli tarnvale_rpc_protocol tarnvale_nodebase tarnvale_util tarnvale_crypto)
foreach(lib IN LISTS closure)
  if(lib MATCHES "^tarnvale_" AND NOT lib IN_LIST allowed)
    message(FATAL_ERROR "tarnvale-cli links ${lib}")
  endif()
endforeach()
foreach(required IN ITEMS tarnvale_cli tarnvale_rpc_protocol)
  if(NOT "${required}" IN_LIST closure)
    message(FATAL_ERROR "tarnvale-cli does not link ${required}")
  endif()
endforeach()
message(STATUS "tarnvale-cli link closure holds")
