"""Uploads a file with tuspy (Debian's python3-tuspy, hence /usr/bin/python3) as the tests
direct: the job is one JSON argument, the outcome one JSON line on standard output."""

import json
import sys

from tusclient import client

job = json.loads(sys.argv[1])
c = client.TusClient(job["endpoint"], headers={"X-Auth": job["token"]})
kwargs = dict(file_path=job["file"], chunk_size=job["chunkSize"], metadata=job["metadata"],
              upload_checksum=job.get("checksum", False), retries=0)
if job.get("url"):
    kwargs["url"] = job["url"]
uploader = c.uploader(**kwargs)
try:
    if job.get("chunks"):
        for _ in range(job["chunks"]):
            uploader.upload_chunk()
    else:
        uploader.upload()
    print(json.dumps({"url": uploader.url, "offset": uploader.offset}))
except Exception as e:  # the test reads what went wrong
    print(json.dumps({"error": repr(e), "url": uploader.url}))
