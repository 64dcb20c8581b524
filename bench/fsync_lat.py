#!/usr/bin/env python3
"""Latency of small writes that wait for fsync, in one folder (run by bench/fsync_bench.sh).

  fsync_lat.py DIR [N]

Prints one line per workload, "name total_s p50_ms p99_ms max_ms":
  sqlite   N one-row commits of a SQLite database in WAL mode with synchronous=FULL, so that
           every commit writes the WAL and fsyncs it; the time of each commit.
  fsync4k  N times a 4 KiB pwrite at the next offset of one file, then fsync; the time of
           each fsync.
  rewrite4k  N times a 4 KiB pwrite at offset 0 of a file of 4 KiB, then fsync: the same
           without a file that grows.
"""

import os
import sqlite3
import sys
import time


def line(name, ts):
    ts = sorted(ts)
    n = len(ts)

    def at(q):
        return ts[min(n - 1, int(q * n))] * 1e3

    print("%s %.3f %.3f %.3f %.3f" % (name, sum(ts), at(0.5), at(0.99), ts[-1] * 1e3), flush=True)


def sqlite_commits(d, n):
    path = os.path.join(d, "fsync_lat.db")
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=FULL")
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)")
    ts = []
    for i in range(n):
        t0 = time.perf_counter()
        db.execute("BEGIN")
        db.execute("INSERT INTO t (v) VALUES (?)", ("row %d" % i,))
        db.execute("COMMIT")
        ts.append(time.perf_counter() - t0)
    got = db.execute("SELECT count(*) FROM t").fetchone()[0]
    db.close()
    if got != n:
        sys.exit("fsync_lat: %s holds %d rows, not %d" % (path, got, n))
    line("sqlite", ts)


def small_fsyncs(d, n, name, grow):
    path = os.path.join(d, "fsync_lat.dat")
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o600)
    block = os.urandom(4096)
    ts = []
    for i in range(n):
        os.pwrite(fd, block, i * 4096 if grow else 0)
        t0 = time.perf_counter()
        os.fsync(fd)
        ts.append(time.perf_counter() - t0)
    os.close(fd)
    line(name, ts)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    d = sys.argv[1]
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    sqlite_commits(d, n)
    small_fsyncs(d, n, "fsync4k", True)
    small_fsyncs(d, n, "rewrite4k", False)


if __name__ == "__main__":
    main()
