"""A resumable upload through a real nginx whose body limit is far below the file: one request
with the whole file is refused by the proxy, the same file in chunks passes."""

import os
import shutil
import subprocess
import unittest

from harness import free_port, poll
from test_tus_clients import NODE, ClientCase

NGINX = shutil.which("nginx") or "/usr/sbin/nginx"

CONFIG = """
worker_processes 1;
pid %(dir)s/nginx.pid;
error_log %(dir)s/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path %(dir)s/body;
  proxy_temp_path %(dir)s/proxy;
  fastcgi_temp_path %(dir)s/fastcgi;
  uwsgi_temp_path %(dir)s/uwsgi;
  scgi_temp_path %(dir)s/scgi;
  server {
    listen 127.0.0.1:%(port)d;
    client_max_body_size 10m;
    location / {
      proxy_pass http://127.0.0.1:%(upstream)d;
      proxy_http_version 1.1;
      # Streamed, not spooled: its workers may run as a user who cannot reach this test's
      # private directory.
      proxy_request_buffering off;
      proxy_set_header Host $http_host;
    }
  }
}
"""


@unittest.skipUnless(os.path.exists(NGINX) and NODE, "nginx or node is not installed")
class ProxyTest(ClientCase):
    def setUp(self):
        super().setUp()
        conf_dir = self.path("nginx")
        os.mkdir(conf_dir)
        os.chmod(conf_dir, 0o777)  # its workers may run as another user
        self.proxy_port = free_port()
        conf = os.path.join(conf_dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write(CONFIG % {"dir": conf_dir, "port": self.proxy_port,
                              "upstream": self.server.port})
        self.nginx = subprocess.Popen([NGINX, "-p", conf_dir, "-c", conf, "-g", "daemon off;"],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(self.stop_nginx)

        def up():
            try:
                return self.via_proxy("GET", "/health")[0] == 200
            except OSError:
                return False
        self.assertTrue(poll(up, timeout=20), "nginx did not start")

    def stop_nginx(self):
        self.nginx.terminate()
        self.nginx.wait(10)
        self.nginx.stderr.close()

    def via_proxy(self, method, path, body=None, headers=None):
        saved = self.server.port
        self.server.port = self.proxy_port
        try:
            return self.server.request(method, path, body=body, headers=headers)
        finally:
            self.server.port = saved

    def test_chunks_pass_where_one_request_is_refused(self):
        path, data = self.source(50 << 20)
        status, _, _ = self.via_proxy("POST", "/api/resources/whole.bin", body=data,
                                      headers={"X-Auth": self.tokens["admin"]})
        self.assertEqual(status, 413)
        self.assertFalse(os.path.exists(os.path.join(self.root, "whole.bin")))
        got = self.js(file=path, chunkSize=5 << 20, metadata={"filename": "chunked.bin"},
                      endpoint="http://127.0.0.1:%d/api/tus/" % self.proxy_port)
        self.assertNotIn("error", got)
        self.assertEqual(self.content("chunked.bin"), data)
