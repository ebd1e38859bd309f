"""Known-answer files of the framework's self-tests: one case a line, fields
split by white space, blank lines and lines starting with "#" skipped."""


def known_answer_rows(path):
    """The field lists of the file's cases; an AssertionError for a file
    without any, so that a lost file never passes as checked."""
    rows = []
    with open(path, encoding="ascii") as f:
        for line in f:
            fields = line.split()
            if fields and not fields[0].startswith("#"):
                rows.append(fields)
    if not rows:
        raise AssertionError(f"no cases in {path}")
    return rows
