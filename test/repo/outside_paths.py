#!/usr/bin/python3
"""Fails when a file of the repository names a path outside it.

The build, the tests, their fixtures, the fuzz seeds and the scripts must work
from a checkout with nothing beside it. Two kinds of reference break that:
- a relative path that climbs above the repository root: a sibling of the
  source directory reached through its parent, or too many parent steps
  from a file's own directory;
- an absolute path into a workspace or home directory (the roots listed in
  PERSONAL_ROOTS), which exists on one machine only.
System locations (/usr, /tmp, /dev, ...) are fine: the build depends on the
installed packages anyway.

Usage: outside_paths.py ROOT          scan ROOT (its tracked files when ROOT
                                      is a git checkout, else every file
                                      outside the build directories)
       outside_paths.py --self-test   check the checker on a scratch tree
Exit status 0 when nothing was found, 1 otherwise (each finding on stderr as
file:line: text).
"""

import os
import re
import subprocess
import sys
import tempfile

# Top-level directories of absolute paths that only exist on some machine.
PERSONAL_ROOTS = ("work", "home", "root", "mnt", "media", "srv", "Users")
ABSOLUTE_RE = re.compile(
    r"(?<![\w.~/-])/(?:%s)/[\w.-]" % "|".join(PERSONAL_ROOTS))

# A run of characters that can make up a path, variable references included.
TOKEN_RE = re.compile(r"[\w.${}/-]+")
# CMake variables that name the repository root or the directory of the file.
ROOT_VARIABLES = {"PROJECT_SOURCE_DIR", "CMAKE_SOURCE_DIR", "tarnvale_SOURCE_DIR"}
FILE_DIR_VARIABLES = {"CMAKE_CURRENT_SOURCE_DIR", "CMAKE_CURRENT_LIST_DIR"}
VARIABLE_RE = re.compile(r"^\$\{?(\w+)\}?")


def inside(path, root):
    return path == root or path.startswith(root + os.sep)


def escaping_token(token, preceding, file_dir, root):
    """Whether a path token with a '..' component resolves outside root."""
    if ".." not in token.split("/"):
        return False
    match = VARIABLE_RE.match(token)
    if match:
        name = match.group(1)
        rest = token[match.end():].lstrip("/")
        # Any other variable is taken to stand for a place in the tree, so
        # climbing out of it is reported as well.
        base = file_dir if name in FILE_DIR_VARIABLES else root
    elif token.startswith("/"):
        # "$(dirname "$0")/.." and the like: relative to the script's own
        # directory. A real absolute path is not resolved here.
        if preceding != ")":
            return False
        base, rest = file_dir, token.lstrip("/")
    else:
        base, rest = file_dir, token
    return not inside(os.path.normpath(os.path.join(base, rest)), root)


def findings_in(path, rel, root):
    with open(path, "rb") as f:
        data = f.read()
    text = data.decode("latin-1")
    binary = b"\0" in data
    file_dir = os.path.dirname(os.path.join(root, rel))
    found = []
    for lineno, line in enumerate(text.splitlines(), 1):
        for m in ABSOLUTE_RE.finditer(line):
            found.append((rel, lineno, line.strip()))
            break
        else:
            # Relative paths in binary fuzz inputs are data, not references.
            if binary:
                continue
            for m in TOKEN_RE.finditer(line):
                preceding = line[m.start() - 1] if m.start() > 0 else ""
                if escaping_token(m.group(0), preceding, file_dir, root):
                    found.append((rel, lineno, line.strip()))
                    break
    return found


def repository_files(root):
    if os.path.isdir(os.path.join(root, ".git")) or os.path.isfile(os.path.join(root, ".git")):
        out = subprocess.run(["git", "-C", root, "ls-files", "-z"], check=True,
                             capture_output=True).stdout
        return [p for p in out.decode().split("\0") if p]
    files = []
    for dirpath, dirnames, filenames in os.walk(root):
        rel_dir = os.path.relpath(dirpath, root)
        if rel_dir == ".":
            dirnames[:] = [d for d in dirnames if not d.startswith("build") and d != ".git"]
        for name in filenames:
            files.append(os.path.normpath(os.path.join(rel_dir, name)))
    return sorted(files)


def scan(root):
    root = os.path.realpath(root)
    found = []
    for rel in repository_files(root):
        path = os.path.join(root, rel)
        if os.path.isfile(path) and not os.path.islink(path):
            found.extend(findings_in(path, rel, root))
    return found


def self_test():
    """Scans a scratch tree whose files each hold one case."""
    up = "/".join([".."] * 1)
    home = "/" + "/".join(["home", "someone", "vectors"])
    work = "/" + "/".join(["work", "shared", "vectors"])
    cases = [
        # (file, contents, reported)
        ("CMakeLists.txt", 'set(V "${PROJECT_SOURCE_DIR}/%s/shared/vectors")\n' % up, True),
        ("cmake/a.cmake", "include(${CMAKE_CURRENT_LIST_DIR}/%s/%s/x.cmake)\n" % (up, up), True),
        ("cmake/b.cmake", "include(${CMAKE_CURRENT_LIST_DIR}/%s/test/x.cmake)\n" % up, False),
        ("test/CMakeLists.txt", "add(${CMAKE_BINARY_DIR}/%s/%s/out)\n" % (up, up), True),
        ("test/a/b_tests.cpp", '#include "%s/lib/hex.h"\n' % up, False),
        ("test/a/c_tests.cpp", 'std::ifstream f("%s/%s/%s/shared/x");\n' % (up, up, up), True),
        ("test/a/d_tests.cpp", 'std::ifstream f("%s/bip32.txt");\n' % work, True),
        ("scripts/run", 'root=$(cd "$(dirname "$0")/%s" && pwd)\n' % up, False),
        ("scripts/other", 'cd "$(dirname "$0")/%s/%s"\n' % (up, up), True),
        ("scripts/python", "#!/usr/bin/python3\nopen('/tmp/x'); open('/dev/null')\n", False),
        ("test/fuzz/corpus/t/seed1", "\0\1" + home + "\n", True),
        ("test/fuzz/corpus/t/seed2", "\0\1includeconf=%s/%s/%s/x\n" % (up, up, up), False),
        ("test/fuzz/seeds.txt", "%s/%s/%s/corpus/t\n" % (up, up, up), True),
        ("README.md", "Wait... then see [the tests](test/%s/README.md). 1..10\n" % up, False),
        ("build/generated.cmake", "x ${PROJECT_SOURCE_DIR}/%s/y\n" % up, False),
    ]
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.realpath(tmp)
        for rel, contents, _ in cases:
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="latin-1") as f:
                f.write(contents)
        reported = {rel for rel, _, _ in scan(root)}
    failures = [(rel, expected) for rel, _, expected in cases if (rel in reported) != expected]
    for rel, expected in failures:
        print("self-test: %s should %sbe reported" % (rel, "" if expected else "not "),
              file=sys.stderr)
    return 1 if failures else 0


def main(argv):
    if len(argv) == 2 and argv[1] == "--self-test":
        return self_test()
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    found = scan(argv[1])
    for rel, lineno, line in found:
        print("%s:%d: names a path outside the repository: %s" % (rel, lineno, line),
              file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
