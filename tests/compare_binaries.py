#!/usr/bin/env python3
"""Runs two toxwd binaries over the same inputs and compares what each shows:
standard output, standard error and exit status, byte for byte.

    tests/compare_binaries.py OLD NEW [--seed N] [--keep-going]

Inputs: the test fixtures, the fuzz corpus (its first byte stripped: the
image alone), and generated images of every family (plain and raw PBM, PGM,
PPM; PAM of every tuple type), many maxvals, widths and colour counts, run
with a spread of options (-pseudodepth 1..16, -directcolor, -indexed,
-quiet), from a named file, from standard input as a file and as a pipe;
plus malformed inputs and command lines for the failure messages. Exits 1
on the first difference, after printing it (with --keep-going, after printing
every difference); prints the number of cases.
"""
import os, random, subprocess, sys, tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def pnm_header(magic, w, h, maxval):
    s = f"{magic}\n{w} {h}\n"
    if maxval:
        s += f"{maxval}\n"
    return s.encode()


def samples(maxval, vals, plain):
    if plain:
        return b"".join(str(v).encode() + (b"\n" if (i + 1) % 11 == 0 else b" ") for i, v in enumerate(vals))
    if maxval > 255:
        return b"".join(bytes([v >> 8, v & 255]) for v in vals)
    return bytes(vals)


def pbm(rng, w, h, plain):
    bits = [rng.randrange(2) for _ in range(w * h)]
    s = pnm_header("P1" if plain else "P4", w, h, 0)
    for y in range(h):
        row = bits[y * w:(y + 1) * w]
        if plain:
            s += "".join(map(str, row)).encode() + b"\n"
        else:
            for x in range(0, w, 8):
                b = 0
                for i, v in enumerate(row[x:x + 8]):
                    b |= v << (7 - i)
                s += bytes([b])
    return s


def palette(rng, maxval, ncolors, channels):
    return [tuple(rng.randrange(maxval + 1) for _ in range(channels)) for _ in range(ncolors)]


def pixels(rng, w, h, pal):
    out = []
    for _ in range(w * h):
        out.extend(rng.choice(pal))
    return out


def pgm(rng, w, h, maxval, plain, ncolors):
    vals = pixels(rng, w, h, palette(rng, maxval, ncolors, 1))
    return pnm_header("P2" if plain else "P5", w, h, maxval) + samples(maxval, vals, plain)


def ppm(rng, w, h, maxval, plain, ncolors):
    vals = pixels(rng, w, h, palette(rng, maxval, ncolors, 3))
    return pnm_header("P3" if plain else "P6", w, h, maxval) + samples(maxval, vals, plain)


def pam(rng, w, h, maxval, tupltype, depth, ncolors):
    hdr = f"P7\nWIDTH {w}\nHEIGHT {h}\nDEPTH {depth}\nMAXVAL {maxval}\n"
    if tupltype:
        hdr += f"TUPLTYPE {tupltype}\n"
    hdr += "ENDHDR\n"
    vals = pixels(rng, w, h, palette(rng, maxval, ncolors, depth))
    return hdr.encode() + samples(maxval, vals, False)


OPTIONS = [[], ["-quiet"], ["-directcolor"], ["-indexed"], ["-indexed", "-pseudodepth", "12"], ["-di", "-q"],
           ["--pseudodepth", "4", "-directcolor"]] + [["-pseudodepth", str(n)] for n in range(1, 17)] + \
          [["-indexed", "-pseudodepth", str(n)] for n in (1, 2, 3, 4, 5, 8, 9, 16)]


def generated(rng):
    """(name, bytes) pairs of valid images."""
    widths = [1, 2, 7, 8, 9, 15, 16, 17, 31, 33, 64, 100]
    maxvals = [1, 2, 3, 7, 15, 16, 17, 100, 127, 254, 255, 256, 257, 1000, 4095, 4096, 32767, 65534, 65535]
    counts = [1, 2, 3, 4, 15, 16, 17, 200, 255, 256, 257, 300, 5000]
    out = []
    for plain in (True, False):
        for w in widths:
            out.append((f"pbm-{plain}-{w}", pbm(rng, w, rng.choice([1, 3, 5]), plain)))
        for mv in maxvals:
            w = rng.choice(widths)
            out.append((f"pgm-{plain}-{mv}", pgm(rng, w, rng.choice([1, 2, 4]), mv, plain, rng.choice(counts))))
            for nc in rng.sample(counts, 3):
                w = rng.choice(widths)
                out.append((f"ppm-{plain}-{mv}-{nc}", ppm(rng, w, rng.choice([1, 3, 9]), mv, plain, nc)))
    # Colour counts right at and past the limits of a few depths.
    for n in (1, 2, 4, 8, 9):
        for nc in (2 ** n - 1, 2 ** n, 2 ** n + 1):
            side = 80
            img = ppm(rng, side, side, 255 if n <= 8 else 65535, False, nc)
            out.append((f"ppm-limit-{n}-{nc}", img))
    for tt, depth in [("GRAYSCALE", 1), ("RGB", 3), ("GRAYSCALE_ALPHA", 2), ("RGB_ALPHA", 4), (None, 1), (None, 3)]:
        for mv in (1, 15, 255, 256, 65535):
            out.append((f"pam-{tt}-{mv}", pam(rng, rng.choice(widths), 3, mv, tt, depth, rng.choice(counts))))
    for tt, depth in [("BLACKANDWHITE", 1), ("BLACKANDWHITE_ALPHA", 2)]:
        for w in widths:
            out.append((f"pam-{tt}-{w}", pam(rng, w, 3, 1, tt, depth, 2)))
        for mv in (2, 255, 65535):
            out.append((f"pam-{tt}-mv{mv}", pam(rng, rng.choice(widths), 2, mv, tt, depth, 3)))
    for tt, depth in [("CMYK", 4), ("CMYK_ALPHA", 5)]:
        for mv in (1, 3, 255, 1000, 65535):
            out.append((f"pam-{tt}-{mv}", pam(rng, rng.choice(widths), 3, mv, tt, depth, rng.choice(counts))))
    # Large enough for several spans and output buffers.
    out.append(("big-ppm", ppm(rng, 20000, 3, 255, False, 50)))
    out.append(("big-ppm16", ppm(rng, 20000, 2, 65535, False, 50)))
    out.append(("big-pgm-plain", pgm(rng, 17000, 2, 65535, True, 100)))
    out.append(("big-pbm", pbm(rng, 40000, 2, False)))
    return out


def big_plain(rng):
    """(name, bytes) pairs of plain images of more than 8 MiB of text, which
    a second thread reads ahead of the parser, whole or damaged late."""
    def rows(w, h, sample):
        return "\n".join(" ".join(sample() for _ in range(w)) for _ in range(h)).encode() + b"\n"
    p1 = pnm_header("P1", 3000, 1600, 0) + b"\n".join(
        " ".join(format(rng.getrandbits(3000), "03000b")).encode() for _ in range(1600)) + b"\n"
    p2 = pnm_header("P2", 2000, 1500, 255) + rows(2000, 1500, lambda: str(rng.randrange(256)))
    p3 = pnm_header("P3", 1000, 1000, 1000) + rows(3000, 1000, lambda: str(rng.randrange(1001)))

    def digit_near(b, fraction):
        i = int(len(b) * fraction)
        while not chr(b[i]).isdigit():
            i += 1
        return i
    letter = bytearray(p2)
    letter[digit_near(p2, 0.8)] = ord("x")
    above = bytearray(p3)
    i = digit_near(p3, 0.7)
    above[i:i + 1] = b"9999"
    return [("big-plain-p1", p1), ("big-plain-p2", p2), ("big-plain-p3", p3), ("big-plain-p2-letter", bytes(letter)),
            ("big-plain-p2-cut", p2[:digit_near(p2, 0.85)]), ("big-plain-p3-above", bytes(above))]


def malformed(rng):
    good = ppm(rng, 5, 4, 255, False, 5)
    cases = [
        b"", b"P", b"Q6\n1 1\n255\n", b"P8\n", b"P6", b"P6\n", b"P6\n5", b"P6\n5 4", b"P6\n5 4\n",
        b"P6\n0 4\n255\n", b"P6\n5 0\n255\n", b"P6\n5 4\n0\n", b"P6\n5 4\n65536\n", b"P6\n99999999999 4\n255\n",
        b"P6\n5x 4\n255\n", b"P6\n-5 4\n255\n", b"P6\n5 4\n255", b"P6 5 4 255 ", b"P6\n5 4\n255\n\x01\x02",
        good[:-1], good[:20], b"P5\n3 1\n100\n\x00\x65\x00", b"P5\n2 1\n300\n\x01\x2d\x00\x00",
        b"P2\n3 1\n10\n1 2 11\n", b"P2\n3 1\n10\n1 2 x\n", b"P2\n3 1\n10\n1 2", b"P2\n3 1\n10\n1 2 3",
        b"P2\n3 1\n10\n1 2 123456789012\n", b"P1\n3 2\n101 2\n", b"P1\n3 2\n1 0 1 0\n", b"P3\n1 1\n255\n1 2 \x7f\n",
        b"P4\n9 2\n\xff", b"P6\n1 1\n255\n#c\nabc", b"P6#x\n1 1 255\nabc", b"P3\n1 1\n255\n256 0 0\n",
        b"P7", b"P7\n", b"P7 \n", b"P7\nWIDTH 1\n", b"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nENDHDR\n",
        b"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nWIDTH 2\nENDHDR\n",
        b"P7\nWIDTH 0\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nENDHDR\n",
        b"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 2\nMAXVAL 255\nENDHDR\n\x00\x00",
        b"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE CMYK\nENDHDR\n\x00\x00\x00\x00",
        b"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 3\nTUPLTYPE BLACKANDWHITE\nENDHDR\n\x00",
        b"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nTUPLTYPE GRAYSCALE\nENDHDR\n\x00\x00\x00",
        b"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 99999999999999999999999999\nENDHDR\n",
        b"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nFOO 3\nENDHDR\n",
        b"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nTUPLTYPE\nENDHDR\n",
        b"P7\nWIDTH 1 x\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nENDHDR\n",
        b"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nTUPLTYPE " + b"X" * 100 + b"\nENDHDR\n",
        b"P7\nWIDTH 2\nHEIGHT 2\nDEPTH 1\nMAXVAL 255\nENDHDR\n\x01",
        b"P7\nWIDTH 2\nHEIGHT 1\nDEPTH 2\nMAXVAL 15\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n\x01\x10\x01\x01",
        b"P7\nWIDTH 2\nHEIGHT 1\nDEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\nENDHDR\n\x01\x02",
        b"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nENDHDR x\n\x00",
        b"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\n\x01\n",
    ]
    for i in range(60):
        b = bytearray(rng.choice([good, pgm(rng, 4, 3, 1000, True, 4), pbm(rng, 9, 2, True)]))
        for _ in range(rng.randrange(1, 4)):
            b[rng.randrange(len(b))] = rng.randrange(256)
        cases.append(bytes(b))
    return [(f"bad-{i}", c) for i, c in enumerate(cases)]


def run(binary, args, path, mode):
    """mode: 'named' (file argument), 'dash' ("-" and stdin a file), 'stdin' (file), 'pipe'."""
    argv = [binary] + args
    stdin = None
    data = None
    if mode == "named":
        argv.append(path)
        stdin = subprocess.DEVNULL
    elif mode in ("stdin", "dash"):
        if mode == "dash":
            argv.append("-")
        stdin = open(path, "rb")
    else:
        with open(path, "rb") as f:
            data = f.read()
    try:
        if data is None:
            p = subprocess.run(argv, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        else:
            p = subprocess.run(argv, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    finally:
        if hasattr(stdin, "close"):
            stdin.close()
    return p.returncode, p.stdout, p.stderr


def main():
    old, new = sys.argv[1], sys.argv[2]
    seed = int(sys.argv[sys.argv.index("--seed") + 1]) if "--seed" in sys.argv else 13
    rng = random.Random(seed)
    work = tempfile.mkdtemp(prefix="toxwd-compare-")
    inputs = []
    fixtures = os.path.join(ROOT, "tests", "fixtures")
    for name in sorted(os.listdir(fixtures)):
        inputs.append(("fixture-" + name, open(os.path.join(fixtures, name), "rb").read(), OPTIONS))
    for sub in ("corpus", "found", "regressions"):
        d = os.path.join(ROOT, "fuzz", sub)
        for name in sorted(os.listdir(d)):
            data = open(os.path.join(d, name), "rb").read()
            if data:
                inputs.append((f"fuzz-{sub}-{name}", data[1:], None))
    for name, data in generated(rng) + malformed(rng):
        inputs.append((name, data, None))

    cases = []
    for name, data, opts in inputs:
        path = os.path.join(work, name)
        with open(path, "wb") as f:
            f.write(data)
        for o in (opts if opts is not None else rng.sample(OPTIONS, 4)):
            cases.append((o, path, rng.choice(["named", "dash", "stdin", "pipe"])))
    # Large plain text from a file, which two threads read.
    for i, (name, data) in enumerate(big_plain(random.Random(seed))):
        path = os.path.join(work, name)
        with open(path, "wb") as f:
            f.write(data)
        for o in ([], ["-quiet"], ["-pseudodepth", "4"], ["-directcolor"]):
            cases.append((o, path, ["named", "stdin", "dash"][i % 3]))
    # Command lines.
    img = inputs[0][0]
    p0 = os.path.join(work, img)
    for args in (["-pseudodepth"], ["-pseudodepth", "0"], ["-pseudodepth", "17"], ["-pseudodepth", "x"],
                 ["-pseudodepth", " 5x"], ["-pseudodepth", "99999999999999999999"], ["-p", "4"], ["-x"], ["-"],
                 ["-help"], ["--help"], ["-version"], ["-h"], ["-quiet", "-v"], ["-d"], ["--"], ["-zz", "-help"],
                 [p0, p0], ["/nonexistent/file"], [work], ["-directcolor", "-"]):
        cases.append((args, p0, "stdin"))

    keep_going = "--keep-going" in sys.argv
    differences = 0
    for args, path, mode in cases:
        a = run(old, args, path, mode)
        b = run(new, args, path, mode)
        if a != b:
            differences += 1
            print(f"DIFFERENCE: args={args} input={path} mode={mode}")
            for what, x, y in zip(("status", "stdout", "stderr"), a, b):
                if x != y:
                    print(f"  {what}: old {x[:200]!r} new {y[:200]!r}")
            if not keep_going:
                sys.exit(1)
    if differences:
        print(f"compared {len(cases)} cases: {differences} differ")
        sys.exit(1)
    print(f"compared {len(cases)} cases: stdout, stderr and status identical")


if __name__ == "__main__":
    main()
