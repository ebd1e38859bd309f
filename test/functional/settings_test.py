#!/usr/bin/env python3
"""settings.json is written on first start, kept across restarts, and a
corrupt one, or one holding a value no option takes, stops start-up with a
message and without being overwritten."""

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

        # Damaged files, and values of known options that no reader takes
        # (these stopped the node at the option's first read, naming
        # neither the file nor the option).
        for corrupt, named in [("{", None), ("[1, 2]", None), ("not json", None),
                               ('{"dbcache": {"a": 1}}', "dbcache"), ('{"prune": 1.5}', "prune"),
                               ('{"maxconnections": 1e30}', "maxconnections"),
                               ('{"addnode": [["x"]]}', "addnode")]:
            with open(path, "w") as f:
                f.write(corrupt)
            result = node.run()
            check(result.returncode == 1, f"{corrupt!r} accepted: {result!r}")
            check(result.stderr.startswith("Error: Error initializing settings: "),
                  f"{corrupt!r}: {result!r}")
            if named is not None:
                check(f" for {named}, which no option takes, in settings file {path}\n"
                      in result.stderr, f"{corrupt!r}: {result!r}")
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
