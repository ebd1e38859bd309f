"""A wallet's books as its commands show them, in a form two copies of one
wallet can be compared in: the balances, the coins, the history and each
record's place on the chain. Times and order positions are left out: a
restored copy meets its records later than the wallet did."""


def sats(amount):
    return round(amount * 10**8)


def books(wallet):
    """The books of `wallet` (a client on its endpoint): a dict of
    "balances" (getbalances' amounts, own and watched, in satoshis), "unspent" (each
    coin of listunspent with no minimum depth: txid, vout (-1 for an
    extension-block coin), amount, depth),
    "history" (each entry of listtransactions: txid, category, vout,
    amount, confirmations, block hash, abandoned) and "records"
    (gettransaction of each id in the history: confirmations, block
    hash)."""
    balances = {(part, key): sats(value)
                for part, amounts in sorted(wallet.getbalances().items()) if part != "lastprocessedblock"
                for key, value in sorted(amounts.items())}
    unspent = sorted((row["txid"], row.get("vout", -1), sats(row["amount"]), row["confirmations"])
                     for row in wallet.listunspent(0))
    history = sorted((row["txid"], row["category"], row.get("vout", -1), sats(row["amount"]),
                      row["confirmations"], row.get("blockhash", ""), row.get("abandoned", False))
                     for row in wallet.listtransactions("*", 100000, 0, True))
    records = {}
    for txid in sorted({entry[0] for entry in history}):
        record = wallet.gettransaction(txid, True)
        records[txid] = (record["confirmations"], record.get("blockhash", ""))
    return {"balances": balances, "unspent": unspent, "history": history, "records": records}


def differences(expected, got):
    """The parts of two books that differ, as a readable text (empty when
    they agree)."""
    lines = []
    for part in ("balances", "unspent", "history", "records"):
        if expected[part] != got[part]:
            lines.append(f"{part}: expected {expected[part]}, got {got[part]}")
    return "\n".join(lines)
