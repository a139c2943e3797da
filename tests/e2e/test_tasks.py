"""Long operations as tasks: copies and deletes that answer 202 and go on, their progress,
cancelling them, a crash of the server during one, and whose tasks a user may see."""

import json
import os
import signal
import unittest

from harness import ServedRootCase, poll, tree

BIG = 2 << 30  # a large file, sparse: its copy is held by a hook where it must not end


class TasksTest(ServedRootCase):
    def setUp(self):
        super().setUp()
        self.token = self.login("admin")

    def req(self, method, path, body=None, token=None, server=None):
        server = server or self.server
        return server.request(method, path, body=body, headers={"X-Auth": token or self.token})

    def task(self, task_id, server=None):
        status, _, body = self.req("GET", "/api/tasks/" + task_id, server=server)
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def finished(self, task_id):
        t = self.task(task_id)
        return t if t["state"] != "running" else None

    def gate(self, event="copy"):
        """Holds every `event` in its before-hook until release() is called; gives release."""
        release = self.path("release")
        self.server = self.edit_settings(self.server, lambda s: s.update(
            shell=["/bin/sh", "-c"],
            commands={"before_" + event: ["while [ ! -e %s ]; do sleep 0.01; done" % release]}))
        self.token = self.login("admin")
        return lambda: open(release, "w").close()

    def make_tree(self, rel, count):
        top = os.path.join(self.root, rel)
        for i in range(count):
            sub = os.path.join(top, "d%02d" % (i % 50))
            os.makedirs(sub, exist_ok=True)
            with open(os.path.join(sub, "f%05d.txt" % i), "w") as f:
                f.write("file %d\n" % i)
        return top

    def test_a_long_copy_answers_202_and_its_progress_rises_to_done(self):
        release = self.gate()
        src = self.make_tree("big", 5000)
        status, headers, body = self.req(
            "PATCH", "/api/resources/big?action=copy&destination=%2Fcopy")
        self.assertEqual(status, 202, body)
        answered = json.loads(body)
        self.assertEqual(headers["location"], "/api/tasks/" + answered["id"])
        self.assertEqual((answered["kind"], answered["state"], answered["source"],
                          answered["destination"]), ("copy", "running", "/big", "/copy"))
        self.assertRegex(answered["started"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertEqual(answered["finished"], "")
        # The task is listed, and survives a reload of the page: it lives in the server.
        status, _, body = self.req("GET", "/api/tasks")
        self.assertEqual([t["id"] for t in json.loads(body)["items"]], [answered["id"]])

        release()
        seen = []

        def done():
            t = self.task(answered["id"])
            seen.append(t["entriesDone"])
            return t if t["state"] == "done" else None

        final = poll(done)
        self.assertEqual(seen, sorted(seen))
        self.assertEqual(final["entriesTotal"], 5050)
        self.assertEqual(final["entriesDone"], 5050)
        self.assertEqual(final["bytesDone"], final["bytesTotal"])
        self.assertEqual(final["result"], "/copy")
        self.assertEqual(final["error"], "")
        self.assertNotEqual(final["finished"], "")
        self.assertEqual(tree(os.path.join(self.root, "copy")), tree(src))
        # A finished task is forgotten on request.
        self.assertEqual(self.req("DELETE", "/api/tasks/" + final["id"])[0], 204)
        self.assertEqual(self.req("GET", "/api/tasks/" + final["id"])[0], 404)

    def test_a_quick_copy_answers_as_always_and_leaves_no_task(self):
        with open(os.path.join(self.root, "a.txt"), "w") as f:
            f.write("a")
        status, _, body = self.req("PATCH", "/api/resources/a.txt?action=copy&destination=%2Fb.txt")
        self.assertEqual((status, body), (200, b"200 OK\n"))
        self.assertEqual(json.loads(self.req("GET", "/api/tasks")[2]), {"items": []})
        status, _, body = self.req("DELETE", "/api/resources/b.txt")
        self.assertEqual((status, body), (200, b"200 OK\n"))
        self.assertFalse(os.path.exists(os.path.join(self.root, "b.txt")))

    def start_held_copy(self):
        """A copy of a large file, answered 202 and held in its before-hook: cancelling it or
        ending the server then meets a task that is running, however fast the disk copies."""
        release = self.gate()
        with open(os.path.join(self.root, "big.bin"), "wb") as f:
            f.truncate(BIG)
        status, _, body = self.req(
            "PATCH", "/api/resources/big.bin?action=copy&destination=%2Fout%2Fbig.bin")
        self.assertEqual(status, 202, body)
        task_id = json.loads(body)["id"]
        self.assertEqual(self.task(task_id)["state"], "running")
        return task_id, release

    def visible(self, rel):
        """What a listing of the folder `rel` shows."""
        status, _, body = self.req("GET", "/api/resources/" + rel)
        if status == 404:
            return None
        self.assertEqual(status, 200, body)
        return sorted(i["name"] for i in json.loads(body)["items"] or [])

    def test_a_cancelled_copy_leaves_nothing_visible(self):
        # Stopping between buffers of one file is the copy's own test (fileutils); here the
        # whole way: the route, the task's state, and what the listing shows after.
        task_id, release = self.start_held_copy()
        self.assertEqual(self.req("DELETE", "/api/tasks/" + task_id)[0], 204)
        release()
        final = poll(lambda: self.finished(task_id))
        self.assertEqual(final["state"], "cancelled")
        self.assertLess(final["bytesDone"], BIG)
        # The new folder the copy made is taken back, and no temporary file stays on disk.
        self.assertFalse(os.path.exists(os.path.join(self.root, "out")))
        self.assertEqual(self.visible(""), ["big.bin"])

    def test_a_crash_during_a_task_shows_it_interrupted_and_no_half_file(self):
        task_id, _ = self.start_held_copy()
        self.server.stop(signal.SIGKILL)
        self.server = self.restart(self.server)
        self.token = self.login("admin")
        t = self.task(task_id)
        self.assertEqual(t["state"], "interrupted")
        self.assertNotEqual(t["finished"], "")
        self.assertLess(t["bytesDone"], BIG)
        # Whether or not the copy had made its folder yet, nothing half-copied shows in it.
        self.assertIn(self.visible("out"), (None, []))
        self.assertFalse(os.path.exists(os.path.join(self.root, "out", "big.bin")))

    def test_a_long_removal_for_good_answers_202_and_counts_the_entries_removed(self):
        release = self.gate("delete")
        self.make_tree("gone", 100)
        status, headers, body = self.req("DELETE", "/api/resources/gone?permanent=true")
        self.assertEqual(status, 202, body)
        task_id = json.loads(body)["id"]
        self.assertEqual(headers["location"], "/api/tasks/" + task_id)
        self.assertTrue(os.path.isdir(os.path.join(self.root, "gone")))
        release()
        final = poll(lambda: self.finished(task_id))
        self.assertEqual((final["kind"], final["state"]), ("delete", "done"))
        self.assertEqual((final["entriesDone"], final["entriesTotal"]), (150, 150))
        self.assertFalse(os.path.exists(os.path.join(self.root, "gone")))

    def test_another_users_tasks_are_not_found(self):
        release = self.gate()
        self.add_user(2, "bob", self.hash, perm=("create", "rename", "modify", "delete", "download"))
        bob = self.login("bob")
        self.make_tree("src", 3)
        status, _, body = self.req("PATCH", "/api/resources/src?action=copy&destination=%2Fdst")
        self.assertEqual(status, 202, body)
        task_id = json.loads(body)["id"]
        self.assertEqual(self.req("GET", "/api/tasks/" + task_id, token=bob)[0], 404)
        self.assertEqual(self.req("DELETE", "/api/tasks/" + task_id, token=bob)[0], 404)
        self.assertEqual(json.loads(self.req("GET", "/api/tasks", token=bob)[2]), {"items": []})
        self.assertEqual(self.req("GET", "/api/tasks/nosuchtask")[0], 404)
        self.assertEqual(self.req("GET", "/api/tasks", token="forged")[0], 401)
        release()
        self.assertEqual(poll(lambda: self.finished(task_id))["state"], "done")

    def test_a_copy_without_the_create_right_is_refused_before_any_task(self):
        self.add_user(2, "bob", self.hash, perm=("rename", "modify", "delete", "download"))
        bob = self.login("bob")
        self.make_tree("src", 3)
        status, _, _ = self.req("PATCH", "/api/resources/src?action=copy&destination=%2Fdst",
                                token=bob)
        self.assertEqual(status, 403)
        self.assertFalse(os.path.exists(os.path.join(self.root, "dst")))
        self.assertEqual(json.loads(self.req("GET", "/api/tasks", token=bob)[2]), {"items": []})


if __name__ == "__main__":
    unittest.main()
