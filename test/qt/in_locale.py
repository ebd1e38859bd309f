#!/usr/bin/env python3
"""Runs a command under a real locale of the given encoding, made with
localedef in a temporary directory (LOCPATH), or under the C locale:

    in_locale.py de_DE ISO-8859-15 COMMAND...
    in_locale.py C ANSI_X3.4-1968 COMMAND...

The command gets TARNVALE_TEST_CODESET set to the encoding, which the test
compares with the one its process runs in. Exits 77 (ctest's skip code),
saying why, when the locale cannot be made here."""

import os
import shutil
import subprocess
import sys
import tempfile

SKIPPED = 77


def skip(reason):
    print(f"skipped: {reason}")
    sys.exit(SKIPPED)


def main():
    if len(sys.argv) < 4:
        sys.exit("usage: in_locale.py LOCALE ENCODING COMMAND...")
    source, encoding, command = sys.argv[1], sys.argv[2], sys.argv[3:]
    with tempfile.TemporaryDirectory(prefix="tarnvale_locale_") as locpath:
        env = {k: v for k, v in os.environ.items() if not k.startswith("LC_")}
        env.pop("LANGUAGE", None)
        name = "C"
        made = None
        if source != "C":
            if shutil.which("localedef") is None:
                skip("no localedef to make a locale with")
            name = f"{source}.{encoding}"
            made = subprocess.run(["localedef", "-i", source, "-f", encoding,
                                   os.path.join(locpath, name)], capture_output=True, text=True)
            env["LOCPATH"] = locpath
        env.update(LANG=name, LC_ALL=name, TARNVALE_TEST_CODESET=encoding)
        charmap = subprocess.run(["locale", "charmap"], env=env, capture_output=True, text=True)
        if charmap.stdout.strip() != encoding:
            # localedef also warns with a non-zero status on locales it makes.
            said = made.stderr.strip()[-300:] if made else ""
            skip(f"locale {name} could not be made here (localedef: {said}; "
                 f"charmap {charmap.stdout.strip()!r})")
        sys.exit(subprocess.run(command, env=env).returncode)


if __name__ == "__main__":
    main()
