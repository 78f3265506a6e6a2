#!/usr/bin/env python3
"""Writes one benchmark input of a given class, deterministically, to a path.

  make_class_input.py logs PATH MIB      web-server log lines (text with a few
                                         varying fields, like a real access log)
  make_class_input.py random PATH MIB    incompressible bytes
  make_class_input.py tiny PATH COUNT    COUNT bzip2 streams of one short record
                                         each, concatenated (already compressed)
"""
import bz2
import random
import sys


def log_lines(rng, size):
    paths = ["/", "/index.html", "/static/app.js", "/static/style.css", "/api/v1/items",
             "/api/v1/users/%d", "/images/%d.png", "/search?q=%s", "/login", "/feed.xml"]
    agents = ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36",
              "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:121.0) Gecko/20100101 Firefox/121.0",
              "curl/7.88.1", "Googlebot/2.1 (+http://www.google.com/bot.html)", "python-requests/2.31.0"]
    words = ["bzip2", "index", "parallel", "archive", "dump", "dataset", "block", "stream"]
    methods = ["GET"] * 8 + ["POST", "HEAD"]
    statuses = [200] * 12 + [304, 404, 301, 500]
    chunks, written, t = [], 0, 1_700_000_000
    while written < size:
        t += rng.randrange(3)
        path = rng.choice(paths)
        if "%d" in path:
            path = path % rng.randrange(100000)
        elif "%s" in path:
            path = path % rng.choice(words)
        line = '%d.%d.%d.%d - - [%d] "%s %s HTTP/1.1" %d %d "-" "%s"\n' % (
            10, rng.randrange(256), rng.randrange(256), rng.randrange(256), t,
            rng.choice(methods), path, rng.choice(statuses), rng.randrange(50000), rng.choice(agents))
        data = line.encode()
        chunks.append(data)
        written += len(data)
    return b"".join(chunks)[:size]


def main():
    kind, path, amount = sys.argv[1], sys.argv[2], int(sys.argv[3])
    rng = random.Random(2026)
    with open(path, "wb") as out:
        if kind == "logs":
            out.write(log_lines(rng, amount << 20))
        elif kind == "random":
            for _ in range(amount):
                out.write(rng.randbytes(1 << 20))
        elif kind == "tiny":
            for i in range(amount):
                out.write(bz2.compress(b"record %d: %s\n" % (i, b"x" * rng.randrange(8))))
        else:
            sys.exit("unknown input class: " + kind)


if __name__ == "__main__":
    main()
