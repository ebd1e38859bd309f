#!/usr/bin/env python3
"""One case of the lock check's proof (ctest label lockcheck).

Usage: check_case.py CLANGXX SOURCE -- FLAGS...

Compiles SOURCE with clang, the lock check's flags and the real headers.
A case names the diagnostics it must draw in lines "// expect: <text>": it
passes only when clang refuses it with each of them, as a thread-safety
error, and with no error of any other kind (a missing header or a typo must
not pass for a caught contract). A case without such lines is the control:
it passes only when it compiles with no diagnostic at all.
"""

import subprocess
import sys


def main():
    clang, source = sys.argv[1], sys.argv[2]
    # The compiler's own system directory, which the targets' transitive
    # include paths name too, stays where the compiler puts it.
    flags = [f for f in sys.argv[sys.argv.index("--") + 1:] if f != "-I/usr/include"]
    with open(source) as f:
        expected = [line.split("// expect:", 1)[1].strip() for line in f
                    if line.startswith("// expect:")]
    result = subprocess.run([clang, "-fsyntax-only"] + flags + [source],
                            capture_output=True, text=True)
    output = result.stderr + result.stdout
    print(output, end="")
    errors = [line for line in output.splitlines() if ": error: " in line]
    if not expected:
        if result.returncode != 0 or ": warning: " in output or errors:
            print(f"FAIL: the control {source} does not compile cleanly")
            return 1
        print("PASS: the control compiles cleanly")
        return 0
    if result.returncode == 0:
        print(f"FAIL: {source} compiled; the broken contract went unnoticed")
        return 1
    others = [line for line in errors if "-Wthread-safety" not in line]
    if others:
        print("FAIL: errors other than the thread-safety analysis':")
        print("\n".join(others))
        return 1
    missing = [text for text in expected if not any(text in line for line in errors)]
    if missing:
        print("FAIL: expected diagnostics not seen:")
        print("\n".join(missing))
        return 1
    print("PASS: refused with " + "; ".join(expected))
    return 0


if __name__ == "__main__":
    sys.exit(main())
