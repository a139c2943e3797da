"""What the WebDAV tests share: a server with a root, and requests to /dav with Basic
credentials or a token."""

import base64
import json
import os
import re
import xml.etree.ElementTree as ET

from harness import DirvaneTestCase

DAV = "{DAV:}"


def basic(user, password):
    raw = ("%s:%s" % (user, password)).encode()
    return "Basic " + base64.b64encode(raw).decode()


def responses(body):
    """{href: {property tag: element}} of a multistatus answer, the properties of 200 only."""
    out = {}
    for resp in ET.fromstring(body).findall(DAV + "response"):
        href = resp.find(DAV + "href").text
        props = {}
        for ps in resp.findall(DAV + "propstat"):
            if " 200 " not in ps.find(DAV + "status").text:
                continue
            for p in ps.find(DAV + "prop"):
                props[p.tag] = p
        out[href] = props
    return out


class DavCase(DirvaneTestCase):
    password = "secret"

    def setUp(self):
        super().setUp()
        self.root = self.path("root")
        os.mkdir(self.root)
        self.hash = self.hash_password(self.password)
        self.server = self.start("--password", self.hash, "--root", self.root)
        self.url = "http://%s:%d/dav" % (self.server.host, self.server.port)

    def dav(self, method, path, body=None, headers=None, user="admin", password=None):
        h = {"Authorization": basic(user, password or self.password)}
        h.update(headers or {})
        return self.server.request(method, "/dav" + path, body=body, headers=h)

    def add_user(self, uid, name, password_hash, perm=(), perm_webdav=True, **kw):
        """The harness's add_user, with the webdav right set as asked."""
        super().add_user(uid, name, password_hash, perm=perm, **kw)
        if not perm_webdav:
            import sqlite3
            with sqlite3.connect(self.path("dirvane.db")) as conn:
                record = json.loads(conn.execute("SELECT value FROM User WHERE id=?",
                                                 (uid,)).fetchone()[0])
                record["perm"]["webdav"] = False
                conn.execute("UPDATE User SET value=? WHERE id=?", (json.dumps(record), uid))
            conn.close()

    def token(self, user="admin", password=None):
        status, _, body = self.server.request(
            "POST", "/api/login",
            body=json.dumps({"username": user, "password": password or self.password}))
        self.assertEqual(status, 200, body)
        return body.decode()

    def propfind(self, path, depth="1", body=None, **kw):
        status, _, answer = self.dav("PROPFIND", path, body=body, headers={"Depth": depth}, **kw)
        self.assertEqual(status, 207, answer)
        return responses(answer)

    def write(self, rel, data=b"x"):
        full = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)
        return full

    def read(self, rel):
        with open(os.path.join(self.root, rel), "rb") as f:
            return f.read()


def litmus_failures(output):
    """The names of the litmus tests that did not pass, and the groups that reported a
    summary. Litmus prints a test's name with dots before running it and again with its
    verdict, so a line can hold the name twice."""
    failed = []
    for line in output.splitlines():
        if re.search(r"\b(FAIL|ERROR)\b", line):
            names = re.findall(r"(\w+)\.{3,}", line)
            failed.append(names[-1] if names else line.strip())
    groups = re.findall(r"^<- summary for `(\w+)'", output, re.M)
    return failed, groups
