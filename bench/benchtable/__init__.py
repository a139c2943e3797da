"""The benchmark table (bench/table.py) in parts: the table and its verdicts (report), one run's
settings and pairing of measurements (runner), the servers (servers), the load generators and
readings (clients), the generated data (data), and the rows by group of workloads (serving,
transfers, trees, previews, app)."""
