"""What each speed mechanism gains: the same conversion by toxwd_switched
(bench/switched.cpp) with one setting on and off, both timed in one run.

bench.py --mechanisms and quantize.py --mechanisms describe their rows with
`Row` and hand them to `measure_rows`; this module times them, judges each
gain against the spread between rounds, and writes the table into
RESULTS.md's section on the mechanisms, each script its own part of it.
"""
import json
import os
import statistics
import subprocess
import tempfile

SECTION = "## What each mechanism gains"
# What follows the section in RESULTS.md: the tables measured by hand.
AFTER_SECTION = "## Before and after, measured by hand"


class Row:
    """One mechanism on one input: `on` and `off` are the settings
    (field=value) of each side, [] for the defaults; `offs` may give other
    spellings of the off side, the first the binary accepts being used."""

    def __init__(self, mechanism, on, off, name, args, *offs):
        self.mechanism, self.on, self.name, self.args = mechanism, on, name, args
        self.offs = [off, *offs]


def accepted(switched, settings):
    """None when toxwd_switched runs with `settings`, else its reason (a
    field this build lacks, a level this processor lacks: exit status 2)."""
    done = subprocess.run([switched, *settings, "--", "-version"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True)
    if done.returncode == 0:
        return None
    return done.stderr.strip().splitlines()[0] if done.stderr.strip() else f"exit status {done.returncode}"


def hyperfine_times(commands, runs, warmup):
    """Wall times of each command (lists of arguments), no shell, standard
    output to /dev/null."""
    with tempfile.NamedTemporaryFile("r", suffix=".json") as js:
        subprocess.run(["hyperfine", "-N", "--style", "none", "--runs", str(runs), "--warmup", str(warmup),
                        "--export-json", js.name] + [subprocess.list2cmdline(c) for c in commands],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return [r["times"] for r in json.load(js)["results"]]


def alternate(on, off, rounds, runs):
    """Times of the two commands, a list for each round: every round runs
    each `runs` times, after a warm-up, the order swapped from one round to
    the next, so that a change in the machine's load falls on both alike."""
    on_rounds, off_rounds = [], []
    for r in range(rounds):
        order = [on, off] if r % 2 == 0 else [off, on]
        times = hyperfine_times(order, runs, 2 if r == 0 else 1)
        if r % 2:
            times.reverse()
        on_rounds.append(times[0])
        off_rounds.append(times[1])
    return on_rounds, off_rounds


def judge(on_rounds, off_rounds):
    """The gain of `on` (off's median time over on's, less one) over all
    runs, the least and most of the rounds' own gains, and the verdict: a
    gain or a loss where every round agrees on its sign, else noise."""
    med = statistics.median
    gain = med([t for r in off_rounds for t in r]) / med([t for r in on_rounds for t in r]) - 1
    per_round = [med(off) / med(on) - 1 for on, off in zip(on_rounds, off_rounds)]
    low, high = min(per_round), max(per_round)
    verdict = "gain" if low > 0 else "loss" if high < 0 else "noise"
    return gain, low, high, verdict


def cat_speed(path, rounds, runs):
    """The page cache's read speed in GB/s: the file's bytes over the median
    time of `cat` of it."""
    times = [t for _ in range(rounds) for t in hyperfine_times([["cat", path]], runs, 1)[0]]
    return os.path.getsize(path) / statistics.median(times) / 1e9


def fmt_ms(t):
    return f"{t * 1000:.2f}" if t < 0.1 else f"{t * 1000:.0f}"


def measure_rows(switched, rows, rounds, runs, log, only=None):
    """Times every row (with `only`, those whose mechanism names one of its
    words); returns table lines. A row whose settings the binary refuses is
    listed as skipped, with the reason."""
    if only:
        rows = [row for row in rows if any(word in row.mechanism for word in only.split(","))]
    lines = ["| mechanism | input | on ms | off ms | gain | rounds' gains | verdict |",
             "|---|---|---|---|---|---|---|"]
    for row in rows:
        refused = accepted(switched, row.on)
        off = None
        for candidate in row.offs:
            why = accepted(switched, candidate)
            if why is None:
                off = candidate
                break
            refused = refused or why
        if refused or off is None:
            log(f"{row.mechanism} on {row.name}: skipped ({refused})")
            lines.append(f"| {row.mechanism} | {row.name} | – | – | – | – | skipped: {refused} |")
            continue
        on_cmd = [switched, *row.on, "--", *row.args]
        off_cmd = [switched, *off, "--", *row.args]
        on_rounds, off_rounds = alternate(on_cmd, off_cmd, rounds, runs)
        gain, low, high, verdict = judge(on_rounds, off_rounds)
        med = statistics.median
        t_on, t_off = med([t for r in on_rounds for t in r]), med([t for r in off_rounds for t in r])
        log(f"{row.mechanism} on {row.name}: {t_on * 1000:.2f} ms on, {t_off * 1000:.2f} ms off, "
            f"{gain * 100:+.1f}% ({low * 100:+.1f}% to {high * 100:+.1f}%), {verdict}")
        lines.append(f"| {row.mechanism} | {row.name} | {fmt_ms(t_on)} | {fmt_ms(t_off)} | {gain * 100:+.1f}% | "
                     f"{low * 100:+.1f}% to {high * 100:+.1f}% | {verdict} |")
    return lines


def legend(rounds, runs):
    return (f"Each row times the same conversion by `toxwd_switched` with the setting on and off (`off` "
            f"is the setting named, `on` the one beside it, the default where none is), in {rounds} rounds of "
            f"{runs} runs each after a warm-up, the order of the two swapped every round; standard output to "
            "/dev/null. **gain**: the median time off over the median time on, less one (positive: the "
            "mechanism saves time). **rounds' gains**: the least and the most of the rounds' own gains. "
            "**verdict**: gain or loss where every round agrees on the sign, else noise. The first rows, "
            "the defaults against themselves, show the noise of this machine.")


def write_part(path, heading, text):
    """Puts `text` under `heading` (a ### line) in the mechanisms section of
    RESULTS.md, replacing that part alone; the section is made before the
    tables measured by hand when missing."""
    content = open(path).read() if os.path.exists(path) else ""
    if SECTION not in content:
        before, mark, after = content.partition("\n" + AFTER_SECTION)
        content = before.rstrip("\n") + "\n\n" + SECTION + "\n" + ("\n" + mark.lstrip("\n") + after if mark else "")
    start = content.index(SECTION) + len(SECTION)
    end = content.find("\n## ", start)
    end = len(content) if end < 0 else end
    section = content[start:end]
    part = heading + "\n\n" + text.strip("\n") + "\n"
    at = section.find(heading)
    if at < 0:
        section = section.rstrip("\n") + "\n\n" + part
    else:
        stop = section.find("\n### ", at + len(heading))
        section = section[:at] + part + ("\n" + section[stop:].lstrip("\n") if stop >= 0 else "")
    with open(path, "w") as f:
        f.write(content[:start] + section.rstrip("\n") + "\n" + ("\n" + content[end:].lstrip("\n") if end < len(content) else ""))
