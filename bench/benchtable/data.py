"""The data the rows serve, made afresh for each run: trees of mixed files, archive and search
trees of a given size, files of random bytes, and users stored beside the administrator."""

import json
import os
import random
import sqlite3

# The repository, whose test data some rows serve.
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
GIB = 1 << 30


KINDS = [(".txt", b"line of text\n"), (".jpg", b"\xff\xd8\xff\xe0 jpeg"), (".md", b"# title\n"),
         (".mp4", b"\x00\x00\x00\x18ftypmp42"), (".vtt", b"WEBVTT\n"), (".log", b"log line\n"),
         ("", b"no extension, text"), (".bin", b"\x00\x01\x02\x03"), (".png", b"\x89PNG\r\n"),
         (".pdf", b"%PDF-1.4\n"), (".json", b'{"a": 1}\n'), (".dat", b"\x7fELF\x02\x01")]


def make_listing_dir(path, count):
    """`count` small files of mixed kinds, some of which only their first bytes tell apart."""
    os.makedirs(path, exist_ok=True)
    for i in range(count):
        ext, data = KINDS[i % len(KINDS)]
        with open(os.path.join(path, f"file-{i:05d}{ext}"), "wb") as f:
            f.write(data * (1 + i % 7))


def make_archive_tree(root, total, count, seed=20240601):
    """`count` files in 50 directories (some nested), log-normal sizes scaled to `total` bytes:
    mostly text-like (about 3:1 under deflate), one in seven random bytes named as media."""
    rng = random.Random(seed)
    words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 11)))
             for _ in range(20000)]
    cum, acc = [], 0.0
    for i in range(len(words)):
        acc += 1.0 / (i + 1)
        cum.append(acc)
    lines, size = [], 0
    while size < 48 << 20:
        line = " ".join(rng.choices(words, cum_weights=cum, k=12)) + "\n"
        lines.append(line)
        size += len(line)
    pool = "".join(lines).encode()
    noise = os.urandom(64 << 20)
    sizes = [rng.lognormvariate(0, 1.5) for _ in range(count)]
    scale = total / sum(sizes)
    sizes = [max(1, int(s * scale)) for s in sizes]
    sizes[0] += total - sum(sizes)
    dirs = []
    for d in range(50):
        name = f"dir{d:02d}" if d < 40 else f"dir{d - 40:02d}/nested {d}"
        os.makedirs(os.path.join(root, name), exist_ok=True)
        dirs.append(name)
    for i, n in enumerate(sizes):
        d = dirs[i % len(dirs)]
        media = i % 7 == 3
        name = f"photo{i:04d}" + rng.choice([".jpg", ".png", ".mp4"]) if media else \
            f"file {i:04d}.txt"
        src = noise if media else pool
        with open(os.path.join(root, d, name), "wb") as f:
            left, pos = n, rng.randrange(len(src))
            while left > 0:
                piece = src[pos:pos + left]
                f.write(piece)
                left -= len(piece)
                pos = 0


def make_search_tree(root, entries):
    """About `entries` entries below root (a multiple of 10,000): top directories of 10
    directories of 999 files each, less one file per top directory in the very first."""
    tops = max(1, entries // 10000)
    for top in range(tops):
        for sub in range(10):
            d = os.path.join(root, "t%02d" % top, "s%d" % sub)
            os.makedirs(d, exist_ok=True)
            for f in range(999 - tops if top == 0 and sub == 0 else 999):
                open(os.path.join(d, "f%04d.txt" % f), "wb").close()
    return sum(len(dirs) + len(files) for _, dirs, files in os.walk(root))


def write_random(path, size):
    with open("/dev/urandom", "rb") as src, open(path, "wb") as out:
        left = size
        while left > 0:
            chunk = src.read(min(left, 16 << 20))
            out.write(chunk)
            left -= len(chunk)


def add_users(db, count):
    """Stores users 2..count beside the administrator (server stopped), sharing its hash."""
    with sqlite3.connect(db) as conn:
        first = json.loads(conn.execute("SELECT value FROM User WHERE id=1").fetchone()[0])
        perm = {k: False for k in first["perm"]}
        perm["download"] = True
        rows = []
        for uid in range(2, count + 1):
            name = "user%04d" % uid
            rows.append((uid, name, json.dumps(dict(first, id=uid, username=name,
                                                    scope="/" + name, perm=perm, commands=[],
                                                    rules=[]))))
        conn.executemany("INSERT INTO User(id, username, value) VALUES(?, ?, ?)", rows)
