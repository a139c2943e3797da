"""Previews of what is not a plain photograph, each against the tool people reach for: HEIC
photographs against vipsthumbnail, videos against ffmpegthumbnailer, a PDF against pdftoppm;
and JPEG thumbnails through the decoder workers against the baseline build (which resized in
the server's own process) and against vipsthumbnail. Everything on one core, as the photograph
rows are: the server, its workers (they inherit the affinity) and the tools."""

import glob
import os
import shutil
import subprocess
import time

from .report import Row, secs
from .servers import Dirvane


def media(bench):
    jpegs = sorted(glob.glob("/usr/share/wallpapers/*/contents/images/5120x2880.jpg"))
    jpegs = jpegs[:2 if bench.quick else 5]
    if not jpegs:
        raise RuntimeError("no 5120x2880 wallpapers: install plasma-workspace-wallpapers")
    pin = ["taskset", "-c", str(os.cpu_count() - 1)]
    env = dict(os.environ, VIPS_CONCURRENCY="1", OMP_NUM_THREADS="1")
    src = os.path.join(bench.work, "media-src")
    out = os.path.join(bench.work, "media-out")
    root = os.path.join(bench.work, "media")
    for d in (src, out, root):
        os.makedirs(d)

    def made(cmd):
        subprocess.run(cmd, check=True, capture_output=True)

    heics = []
    for i, p in enumerate(jpegs):
        heics.append(os.path.join(src, f"photo{i}.heic"))
        made(["vips", "copy", p, heics[-1]])
    videos = []
    for i in range(2 if bench.quick else 4):
        videos.append(os.path.join(src, f"clip{i}.mp4"))
        made(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
              f"testsrc2=size=1920x1080:rate=30:duration=20", "-c:v", "libx264",
              "-preset", "veryfast", "-g", "60", "-pix_fmt", "yuv420p", videos[-1]])
    pdfs = [p for p in ("/usr/share/doc/libtasn1-doc/libtasn1.pdf",
                        "/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf")
            if os.path.exists(p)]

    dv = bench.keep(Dirvane(bench, root, "media", [], pin, env).start())
    runs = [0]

    def ours(server, files):
        runs[0] += 1
        names = []
        for i, p in enumerate(files):  # fresh names: nothing cached
            name = f"r{runs[0]}-{i}{os.path.splitext(p)[1]}"
            shutil.copy(p, os.path.join(root, name))
            names.append(name)
        t0 = time.monotonic()
        for name in names:
            server.get(f"/api/preview/thumb/{name}")
        return (time.monotonic() - t0) / len(names)

    def tool(files, command):
        t0 = time.monotonic()
        for i, p in enumerate(files):
            subprocess.run(pin + command(p, os.path.join(out, f"t{i}.jpg")), check=True,
                           env=env, capture_output=True)
        return (time.monotonic() - t0) / len(files)

    vipsthumbnail = lambda p, o: ["vipsthumbnail", p, "--size", "256x256", "--smartcrop",
                                  "centre", "-o", o + "[Q=85,strip]"]
    o, r = bench.pair(lambda: ours(dv, heics), lambda: tool(heics, vipsthumbnail))
    bench.table.add(Row(f"256 px thumbnail of a HEIC photograph (5120x2880, {len(heics)})",
                        secs(o) + " each", "vipsthumbnail " + secs(r), r / o, 1.0))
    o, r = bench.pair(lambda: ours(dv, videos),
                      lambda: tool(videos, lambda p, o: ["ffmpegthumbnailer", "-i", p, "-o", o,
                                                         "-s", "256"]))
    bench.table.add(Row(f"256 px thumbnail of a video (1080p H.264, 20 s, {len(videos)})",
                        secs(o) + " each", "ffmpegthumbnailer -s 256 " + secs(r), r / o, 1.0))
    if pdfs:
        o, r = bench.pair(lambda: ours(dv, pdfs),
                          lambda: tool(pdfs, lambda p, o: ["pdftoppm", "-scale-to", "256",
                                                           "-singlefile", "-jpeg", p,
                                                           o[:-4]]))
        bench.table.add(Row(f"256 px thumbnail of a PDF's first page ({len(pdfs)})",
                            secs(o) + " each", "pdftoppm -scale-to 256 " + secs(r), r / o, 1.0))
    else:
        bench.table.add(Row("256 px thumbnail of a PDF", ours="not measured: no PDF found"))

    o, r = bench.pair(lambda: ours(dv, jpegs), lambda: tool(jpegs, vipsthumbnail))
    bench.table.add(Row(f"256 px JPEG thumbnail through the decoder workers ({len(jpegs)})",
                        secs(o) + " each", "vipsthumbnail " + secs(r), r / o, 1.0))
    if bench.baseline_bin:
        old = bench.keep(Dirvane(bench, root, "media-baseline", [], pin, env,
                                 binary=bench.baseline_bin).start())
        o, r = bench.pair(lambda: ours(dv, jpegs), lambda: ours(old, jpegs))
        bench.table.add(Row("same, against the baseline build (resizing in its own process)",
                            secs(o) + " each", "baseline " + secs(r), r / o, 0.9))
    else:
        bench.table.add(Row("same, against the baseline build",
                            ours="not measured: no --baseline given"))
