# The flags of the lock check: clang's thread-safety analysis with the
# ordering checks, every one of its warnings an error (other warnings stay
# warnings). The negative-capability check (every function that takes a
# non-recursive mutex of its own class states that its caller does not hold
# it) is added only for the paths in scripts/lock-check-negative, the code
# whose contracts are written; scripts/lock-check applies it.
set(TARNVALE_THREAD_SAFETY_FLAGS
  -Wthread-safety -Wthread-safety-beta -Werror=thread-safety -Werror=thread-safety-beta)
set(TARNVALE_THREAD_SAFETY_NEGATIVE_FLAGS -Wthread-safety-negative -Werror=thread-safety-negative)
