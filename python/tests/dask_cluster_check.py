"""Dask on a real cluster reads and writes .dova files.

A distributed.LocalCluster with two worker processes (loopback only) that
get the dova module from their preload alone: this script imports dova only
under __main__, so nothing reaches the workers through pickled state. Then:
  - dask.bag.read_text over a set of .txt.dova files gives exactly the lines
    of the plain files;
  - dask.dataframe.read_csv over .csv.dova files (blocksize=None) gives the
    frame that reading the plain CSV files gives;
  - bag.to_textfiles(".../*.txt.dova", compression="dova") writes files the
    dova program (DOVA_BINARY) decodes to the expected text.
Exits 77 (skipped) when dask, distributed or pandas are missing.
"""

import os
import subprocess
import sys
import tempfile


def main():
    try:
        import dask
        import dask.bag
        import dask.dataframe
        import distributed
        import pandas
    except ImportError as e:
        print("skipped: %s (tools/install-deps.sh installs python3-dask, "
              "python3-distributed and python3-pandas)" % e)
        return 77
    import dova

    program = os.environ.get("DOVA_BINARY")
    work = tempfile.mkdtemp(prefix="dova-dask-")
    plain_dir = os.path.join(work, "plain")
    packed_dir = os.path.join(work, "packed")
    out_dir = os.path.join(work, "out")
    os.makedirs(plain_dir)
    os.makedirs(packed_dir)

    # Log-like text files and CSV files, each also compressed.
    lines_expected = []
    for i in range(4):
        lines = ["%d host%d GET /item/%d %d\n" % (t, i, (t * 7919) % 1000, 200 + t % 3)
                 for t in range(i * 1000, i * 1000 + 2500)]
        lines_expected += lines
        text = "".join(lines).encode()
        with open(os.path.join(plain_dir, "log%d.txt" % i), "wb") as f:
            f.write(text)
        with dova.open(os.path.join(packed_dir, "log%d.txt.dova" % i), "wb") as f:
            f.write(text)
    for i in range(3):
        rows = ["id,name,value\n"] + ["%d,n%d,%.3f\n" % (i * 10000 + r, r % 17, r / 7.0)
                                      for r in range(3000)]
        text = "".join(rows).encode()
        with open(os.path.join(plain_dir, "t%d.csv" % i), "wb") as f:
            f.write(text)
        with open(os.path.join(packed_dir, "t%d.csv.dova" % i), "wb") as f:
            f.write(dova.compress(text))

    failures = []
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  host="127.0.0.1", dashboard_address=None,
                                  preload=["dova"]) as cluster, \
            distributed.Client(cluster) as client:
        # The workers have dova from the preload, and fsspec knows it there.
        registered = client.run(
            lambda: __import__("fsspec.compression").compression.compr.get("dova") is not None)
        if len(registered) != 2 or not all(registered.values()):
            failures.append("workers without the dova compression: %r" % registered)

        bag = dask.bag.read_text(os.path.join(packed_dir, "*.txt.dova"), compression="dova")
        got = bag.compute()
        if sorted(got) != sorted(lines_expected):
            failures.append("read_text: %d lines, %d expected" % (len(got), len(lines_expected)))

        frame = dask.dataframe.read_csv(os.path.join(packed_dir, "*.csv.dova"),
                                        compression="dova", blocksize=None).compute()
        plain = dask.dataframe.read_csv(os.path.join(plain_dir, "*.csv")).compute()
        try:
            pandas.testing.assert_frame_equal(frame.reset_index(drop=True),
                                              plain.reset_index(drop=True))
        except AssertionError as e:
            failures.append("read_csv: %s" % e)

        # to_textfiles puts a newline between a partition's elements.
        lines = ["record %d %s" % (i, "x" * (i % 13)) for i in range(6000)]
        dask.bag.from_sequence(lines, npartitions=3).to_textfiles(
            os.path.join(out_dir, "*.txt.dova"), compression="dova")
        names = sorted(os.listdir(out_dir))
        if len(names) != 3:
            failures.append("to_textfiles wrote %r" % names)
        decoded = []
        for name in names:
            path = os.path.join(out_dir, name)
            if program:
                text = subprocess.run([program, "-q", "d", path, "-"], check=True,
                                      stdout=subprocess.PIPE).stdout
            else:
                with open(path, "rb") as f:
                    text = dova.decompress(f.read())
            decoded.append(text.decode())
        if "\n".join(decoded) != "\n".join(lines):
            failures.append("to_textfiles: the files decode to other text")

    for f in failures:
        print("FAIL:", f)
    if not failures:
        print("ok: read_text, read_csv and to_textfiles on a two-worker cluster")
    subprocess.run(["rm", "-rf", work])
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
