"""The 8-character checksum of output descriptor texts (BIP 380).

    descsum_create("raw(deadbeef)") == "raw(deadbeef)#89f8spxm"
"""

INPUT_CHARSET = ("0123456789()[],'/*abcdefgh@:$%{}IJKLMNOPQRSTUVWXYZ&+-.;<=>?!^_|~"
                 "ijklmnopqrstuvwxyzABCDEFGH`#\"\\ ")
CHECKSUM_CHARSET = "qpzry9x8gf2tvdw0s3jn54khce6mua7l"
_GENERATOR = [0xF5DEE51989, 0xA9FDCA3312, 0x1BAB10E32D, 0x3706B1677A, 0x644D626FFD]


def _polymod(symbols):
    checksum = 1
    for value in symbols:
        top = checksum >> 35
        checksum = (checksum & 0x7FFFFFFFF) << 5 ^ value
        for i in range(5):
            if (top >> i) & 1:
                checksum ^= _GENERATOR[i]
    return checksum


def _expand(text):
    symbols = []
    groups = []
    for ch in text:
        position = INPUT_CHARSET.find(ch)
        if position < 0:
            return None
        symbols.append(position & 31)
        groups.append(position >> 5)
        if len(groups) == 3:
            symbols.append(groups[0] * 9 + groups[1] * 3 + groups[2])
            groups = []
    if len(groups) == 1:
        symbols.append(groups[0])
    elif len(groups) == 2:
        symbols.append(groups[0] * 3 + groups[1])
    return symbols


def descsum(text):
    """The checksum of `text` (without any "#" part); None for a character
    outside the descriptor character set."""
    symbols = _expand(text)
    if symbols is None:
        return None
    value = _polymod(symbols + [0] * 8) ^ 1
    return "".join(CHECKSUM_CHARSET[(value >> (5 * (7 - i))) & 31] for i in range(8))


def descsum_create(text):
    return text + "#" + descsum(text)


def descsum_check(text):
    """Whether `text` ends in "#" and its right checksum."""
    if len(text) < 9 or text[-9] != "#":
        return False
    return descsum(text[:-9]) == text[-8:]
