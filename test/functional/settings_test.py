#!/usr/bin/env python3
"""settings.json is written on first start, kept across restarts, and a
corrupt one stops start-up without being overwritten."""

import json
import os

from test_framework.node import Test, check


class SettingsTest(Test):
    def run_test(self):
        node = self.node()
        path = os.path.join(node.datadir, "regtest", "settings.json")
        node.start()
        node.wait_for_start()
        result = node.stop()
        check(result.returncode == 0, f"did not stop cleanly: {result!r}")
        with open(path) as f:
            check(json.load(f) == {}, "first start did not write an empty object")

        # Values survive a restart and are logged.
        with open(path, "w") as f:
            json.dump({"logips": True}, f)
        node.start()
        node.wait_for_start()
        result = node.stop()
        check(result.returncode == 0, f"did not stop cleanly: {result!r}")
        with open(path) as f:
            check(json.load(f) == {"logips": True}, "settings not kept")
        check("Setting file arg: logips = true" in node.read_log(), "setting not logged")

        for corrupt in ["{", "[1, 2]", "not json"]:
            with open(path, "w") as f:
                f.write(corrupt)
            result = node.run()
            check(result.returncode != 0, f"{corrupt!r} accepted: {result!r}")
            check(result.stderr.startswith("Error: Error initializing settings: "),
                  f"{corrupt!r}: {result!r}")
            with open(path) as f:
                check(f.read() == corrupt, "corrupt file was rewritten")

        # -nosettings starts without the file; -settings names another one.
        os.remove(path)
        node.start(["-nosettings"])
        node.wait_for_start()
        result = node.stop()
        check(result.returncode == 0, f"did not stop cleanly: {result!r}")
        check(not os.path.exists(path), "settings file written with -nosettings")
        node.start(["-settings=mine.json"])
        node.wait_for_start()
        result = node.stop()
        check(result.returncode == 0, f"did not stop cleanly: {result!r}")
        check(os.path.exists(os.path.join(node.datadir, "regtest", "mine.json")),
              "-settings file not written")


if __name__ == "__main__":
    SettingsTest().main()
