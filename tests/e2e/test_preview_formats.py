"""Previews of phone photos, documents, videos and songs through the real server and its real
decoder workers: files made by vips, ffmpeg and by hand, and damaged or hostile ones."""

import json
import os
import select
import shutil
import socket
import struct
import subprocess
import tempfile
import unittest

from harness import DirvaneTestCase


def run(*cmd):
    subprocess.run(cmd, check=True, capture_output=True)


def image_of(data):
    """Width, height and mean pixel value of encoded image bytes, as vips reads them."""
    with tempfile.NamedTemporaryFile(suffix=".img") as f:
        f.write(data)
        f.flush()
        field = lambda name: subprocess.run(["vipsheader", "-f", name, f.name],
                                            capture_output=True, text=True,
                                            check=True).stdout.strip()
        mean = subprocess.run(["vips", "avg", f.name], capture_output=True, text=True,
                              check=True).stdout.strip()
        return int(field("width")), int(field("height")), float(mean)


def pdf(pages, colour="1 0 0"):
    """A PDF of `pages` pages of 300 x 200 points, each filled with one colour."""
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>"]
    kids = " ".join("%d 0 R" % (4 + 2 * i) for i in range(pages))
    objects.append(("<< /Type /Pages /Kids [%s] /Count %d >>" % (kids, pages)).encode())
    content = ("%s rg 0 0 300 200 re f" % colour).encode()
    objects.append(b"<< /Length %d >>\nstream\n%s\nendstream" % (len(content), content))
    for _ in range(pages):
        objects.append(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 3 0 R >>")
        objects.append(b"<< >>")  # keeps the page numbering above simple
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for n, body in enumerate(objects, start=1):
        offsets.append(len(out))
        out += b"%d 0 obj\n%s\nendobj\n" % (n, body)
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for off in offsets:
        out += b"%010d 00000 n \n" % off
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (
        len(objects) + 1, xref)
    return bytes(out)


def claim_size(avi, width, height):
    """The AVI with its main and stream headers claiming `width` x `height` pixels."""
    data = bytearray(avi)
    avih = data.find(b"avih")
    struct.pack_into("<II", data, avih + 8 + 32, width, height)
    strf = data.find(b"strf")
    struct.pack_into("<ii", data, strf + 12, width, -height)
    return bytes(data)


class FormatsTest(DirvaneTestCase):
    @classmethod
    def setUpClass(cls):
        cls.files = tempfile.mkdtemp(prefix="dirvane-formats-")
        p = lambda name: os.path.join(cls.files, name)
        run("vips", "gaussnoise", p("photo.jpg"), "640", "480", "--mean", "140")
        for ext in ("heic", "avif", "webp", "jxl", "tif", "bmp"):
            run("vips", "copy", p("photo.jpg"), p("photo." + ext))
        lavfi = ["ffmpeg", "-loglevel", "error", "-f", "lavfi"]
        for ext in ("mp4", "webm", "mkv", "mov", "avi"):
            run(*lavfi, "-i", "testsrc=duration=3:size=320x240:rate=10", p("clip." + ext))
        # Black for the first fifth: the frame a tenth of the way in is black.
        run(*lavfi, "-i", "color=black:s=320x240:d=2:r=10", *lavfi[3:],
            "-i", "testsrc=s=320x240:d=8:r=10", "-filter_complex", "concat=n=2:v=1:a=0",
            p("fade-in.mp4"))
        # Recorded sideways, shown upright: the display matrix says so.
        run("ffmpeg", "-loglevel", "error", "-i", p("clip.mp4"), "-c", "copy",
            "-metadata:s:v:0", "rotate=90", p("upright.mp4"))
        run(*lavfi, "-i", "testsrc=duration=1:size=64x48:rate=5", "-c:v", "rawvideo",
            "-pix_fmt", "bgr24", p("raw.avi"))
        song = lavfi + ["-i", "sine=d=1", "-i", p("photo.jpg"), "-map", "0", "-map", "1",
                        "-c:v", "copy", "-disposition:v", "attached_pic"]
        run(*song, "-c:a", "libmp3lame", "-id3v2_version", "3", p("song.mp3"))
        run(*song, "-c:a", "flac", p("song.flac"))
        run(*song, "-c:a", "aac", p("song.m4a"))
        run(*lavfi, "-i", "sine=d=1", "-c:a", "libmp3lame", p("bare.mp3"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.files, ignore_errors=True)

    def setUp(self):
        super().setUp()
        self.root = self.path("root")
        os.mkdir(self.root)
        self.pw = self.hash_password("secret")

    def put(self, name, data=None, source=None):
        full = os.path.join(self.root, name)
        if source is not None:
            shutil.copy(os.path.join(self.files, source), full)
        else:
            with open(full, "wb") as f:
                f.write(data)
        return full

    def original(self, name):
        with open(os.path.join(self.files, name), "rb") as f:
            return f.read()

    def serve(self, *extra):
        self.server = self.start("--password", self.pw, "--root", self.root, *extra)
        status, _, body = self.server.request(
            "POST", "/api/login", body=json.dumps({"username": "admin", "password": "secret"}))
        self.assertEqual(status, 200, body)
        self.token = body.decode()

    def get(self, path, token=None):
        return self.server.request("GET", path, headers={"X-Auth": token or self.token})

    def assert_healthy(self):
        status, _, body = self.server.request("GET", "/health")
        self.assertEqual((status, body), (200, b'{"status":"OK"}'))

    def test_every_new_format_gets_both_sizes(self):
        names = (["photo." + e for e in ("heic", "avif", "webp", "jxl")] +
                 ["clip." + e for e in ("mp4", "webm", "mkv", "mov", "avi")] +
                 ["song.mp3", "song.flac", "song.m4a"])
        for name in names:
            self.put(name, source=name)
        self.put("paper.pdf", pdf(1))
        self.serve()
        for name in names + ["paper.pdf"]:
            with self.subTest(name=name):
                status, headers, body = self.get("/api/preview/thumb/" + name)
                self.assertEqual(status, 200, body)
                self.assertEqual(headers.get("content-type"), "image/jpeg")
                width, height, _ = image_of(body)
                self.assertEqual((width, height), (256, 256))
                status, _, big = self.get("/api/preview/big/" + name)
                self.assertEqual(status, 200, big)
                self.assertTrue(big.startswith(b"\xff\xd8") or big.startswith(b"\x89PNG"))
                width, height, _ = image_of(big)
                self.assertLessEqual(max(width, height), 1080)
                self.assertGreater(min(width, height), 0)

    def test_an_images_large_preview_keeps_its_format(self):
        for ext in ("tif", "bmp"):
            self.put("photo." + ext, source="photo." + ext)
        self.serve()
        for name, magic in (("photo.tif", b"II*\0"), ("photo.bmp", b"BM")):
            with self.subTest(name=name):
                status, _, big = self.get("/api/preview/big/" + name)
                self.assertEqual(status, 200, big)
                self.assertTrue(big.startswith(magic), big[:8])
                status, _, thumb = self.get("/api/preview/thumb/" + name)
                self.assertEqual(status, 200, thumb)
                self.assertTrue(thumb.startswith(b"\xff\xd8\xff"))

    def test_the_picture_is_the_files_own(self):
        self.put("photo.heic", source="photo.heic")
        self.put("red.pdf", pdf(1, "1 0 0"))
        self.put("song.mp3", source="song.mp3")
        self.serve()
        # The noise photograph averages about its mean; red is (255, 0, 0): 85 over three bands.
        for name, low, high in (("photo.heic", 120, 160), ("red.pdf", 80, 90),
                                ("song.mp3", 120, 160)):
            with self.subTest(name=name):
                status, _, body = self.get("/api/preview/thumb/" + name)
                self.assertEqual(status, 200, body)
                _, _, mean = image_of(body)
                self.assertGreater(mean, low)
                self.assertLess(mean, high)

    def test_a_video_that_starts_black_shows_a_picture(self):
        self.put("fade-in.mp4", source="fade-in.mp4")
        self.serve()
        status, _, body = self.get("/api/preview/thumb/fade-in.mp4")
        self.assertEqual(status, 200, body)
        _, _, mean = image_of(body)
        self.assertGreater(mean, 40)

    def test_a_phone_video_is_shown_upright(self):
        self.put("upright.mp4", source="upright.mp4")
        self.put("clip.mp4", source="clip.mp4")
        self.serve()
        for name, want in (("clip.mp4", (320, 240)), ("upright.mp4", (240, 320))):
            with self.subTest(name=name):
                status, _, body = self.get("/api/preview/big/" + name)
                self.assertEqual(status, 200, body)
                self.assertEqual(image_of(body)[:2], want)
        # Turned the way ffmpeg turns it: its first frame (the key frame the preview starts
        # from) and the preview differ by compression only; turned the other way, by far more.
        ref = self.path("ref.png")
        run("ffmpeg", "-loglevel", "error", "-i", os.path.join(self.files, "upright.mp4"),
            "-frames:v", "1", ref)
        got = self.path("got.jpg")
        with open(got, "wb") as f:
            f.write(self.get("/api/preview/big/upright.mp4")[2])
        diff = self.path("diff.v")
        run("vips", "subtract", ref, got, diff)
        run("vips", "abs", diff, self.path("abs.v"))
        mean_abs = float(subprocess.run(["vips", "avg", self.path("abs.v")], capture_output=True,
                                        text=True, check=True).stdout)
        self.assertLess(mean_abs, 12)

    def test_damaged_and_mislabelled_files_answer_an_error_and_are_not_decoded_again(self):
        self.put("cut.mp4", self.original("clip.mp4")[:2000])
        self.put("words.mp4", b"just words, named like a video\n" * 100)
        self.put("words.pdf", b"%PDF-1.4\njust words\n")
        self.put("bare.mp3", source="bare.mp3")
        self.put("jpeg.pdf", source="photo.jpg")
        self.serve()
        for name in ("cut.mp4", "words.mp4", "words.pdf", "bare.mp3", "jpeg.pdf"):
            with self.subTest(name=name):
                status, _, body = self.get("/api/preview/thumb/" + name)
                self.assertEqual(status, 500, body)
                self.assert_healthy()
        # The second ask is answered from the memory of the failure.
        status, _, _ = self.get("/api/preview/thumb/words.mp4")
        self.assertEqual(status, 500)
        self.assertIsNotNone(self.server.wait_for("preview failed lately", 5), self.server.log())
        # A file written anew is a new file.
        self.put("words.mp4", source="clip.mp4")
        os.utime(os.path.join(self.root, "words.mp4"), (2_000_000_000, 2_000_000_000))
        status, _, body = self.get("/api/preview/thumb/words.mp4")
        self.assertEqual(status, 200, body)

    def test_a_video_claiming_a_huge_frame_is_refused_before_decoding(self):
        self.put("small.avi", self.original("raw.avi"))
        self.put("huge.avi", claim_size(self.original("raw.avi"), 100_000, 100_000))
        self.serve()
        status, _, body = self.get("/api/preview/thumb/small.avi")
        self.assertEqual(status, 200, body)
        status, _, body = self.get("/api/preview/thumb/huge.avi")
        self.assertEqual(status, 500, body)
        self.assertIsNotNone(self.server.wait_for("100000x100000", 5), self.server.log())
        self.assert_healthy()

    def test_a_drawing_claiming_a_huge_size_is_sent_as_it_is_not_drawn(self):
        # No scale shrinks 100,000 pixels into a thumbnail: drawn at full size it would hold its
        # worker until the watchdog (and answer 500); refused by its claim, it goes as the file.
        drawing = (b'<svg xmlns="http://www.w3.org/2000/svg" width="100000" height="100000">'
                   b'<rect width="10" height="10"/></svg>')
        self.put("huge.svg", drawing)
        self.serve()
        status, _, body = self.get("/api/preview/thumb/huge.svg")
        self.assertEqual((status, body), (200, drawing))
        self.assert_healthy()

    def test_a_pdf_of_ten_thousand_pages_shows_its_first(self):
        self.put("long.pdf", pdf(10_000, "0 0 1"))
        self.serve()
        status, _, body = self.get("/api/preview/thumb/long.pdf")
        self.assertEqual(status, 200, body)
        _, _, mean = image_of(body)
        self.assertGreater(mean, 80)  # blue over three bands

    def test_an_svg_reaches_no_file_and_no_network(self):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        self.addCleanup(listener.close)
        port = listener.getsockname()[1]
        svg = ('<svg xmlns="http://www.w3.org/2000/svg" '
               'xmlns:xlink="http://www.w3.org/1999/xlink" width="300" height="200">'
               '<rect width="300" height="200" fill="#00ff00"/>'
               '<image href="file:///etc/passwd" width="10" height="10"/>'
               '<image xlink:href="http://127.0.0.1:%d/x.png" width="300" height="200"/>'
               '<image href="/etc/hostname" width="10" height="10"/>'
               '</svg>' % port)
        self.put("drawing.svg", svg.encode())
        self.serve()
        status, headers, body = self.get("/api/preview/thumb/drawing.svg")
        self.assertEqual(status, 200, body)
        self.assertEqual(headers.get("content-type"), "image/jpeg")
        _, _, mean = image_of(body)
        self.assertGreater(mean, 80)  # the green rectangle, nothing drawn over it
        readable, _, _ = select.select([listener], [], [], 0)
        self.assertEqual(readable, [], "the decoder connected to the test's listener")


if __name__ == "__main__":
    unittest.main()
