"""Counts the status codes in compressed web logs with Dask:
    python3 examples/dask_logs.py 'logs/*.log.dova'
The workers import dova from their preload, which registers the "dova"
compression with fsspec in each of them."""
import sys

if __name__ == "__main__":
    import dask.bag
    import distributed
    import dova  # noqa: F401  (the client reads the file list through fsspec too)

    with distributed.LocalCluster(n_workers=2, preload=["dova"], dashboard_address=None) as cluster, \
            distributed.Client(cluster):
        lines = dask.bag.read_text(sys.argv[1], compression="dova")
        codes = lines.map(lambda line: line.split()[-1] if line.strip() else "-").frequencies()
        for code, count in sorted(codes.compute()):
            print(code, count)
