#!/usr/bin/python3
"""Drives attach-sim with the Kubernetes Python client (Debian's python3-kubernetes).

Usage: /usr/bin/python3 python_test.py ATTACH_SIM_BINARY
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

try:
    from kubernetes import client, config, watch
except ImportError:
    print("SKIP: python3-kubernetes is not installed (it imports only under /usr/bin/python3)")
    sys.exit(77)

SIM = None


def api_client(kubeconfig):
    return config.new_client_from_config(config_file=kubeconfig)


class SimTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="sim-python.")
        cls.world = os.path.join(cls.dir, "world")
        cls.log = open(os.path.join(cls.dir, "sim.log"), "w")
        cls.proc = subprocess.Popen(
            [SIM, "serve", "--dir", cls.world, "--workload-clusters", "1", "--watch-history", "50"],
            stdout=cls.log, stderr=subprocess.STDOUT)
        for _ in range(100):
            if os.path.exists(os.path.join(cls.world, "ready")):
                break
            time.sleep(0.1)
        else:
            raise RuntimeError("attach-sim never became ready")
        cls.api = api_client(os.path.join(cls.world, "supervisor.kubeconfig"))
        cls.core = client.CoreV1Api(cls.api)

    @classmethod
    def tearDownClass(cls):
        if cls.proc.poll() is None:
            cls.proc.kill()
            cls.proc.wait()
        cls.log.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def cm(self, name, labels=None, data=None):
        return client.V1ConfigMap(metadata=client.V1ObjectMeta(name=name, labels=labels), data=data or {"k": "v"})

    def test_crud_errors_and_conflicts(self):
        created = self.core.create_namespaced_config_map("default", self.cm("py-crud", {"app": "py"}))
        self.assertTrue(created.metadata.uid)
        got = self.core.read_namespaced_config_map("py-crud", "default")
        self.assertEqual(got.data, {"k": "v"})
        with self.assertRaises(client.exceptions.ApiException) as e:
            self.core.create_namespaced_config_map("default", self.cm("py-crud"))
        self.assertEqual(e.exception.status, 409)
        self.assertIn("AlreadyExists", e.exception.body)
        with self.assertRaises(client.exceptions.ApiException) as e:
            self.core.read_namespaced_config_map("missing", "default")
        self.assertEqual(e.exception.status, 404)
        got.data = {"k": "v2"}
        self.core.replace_namespaced_config_map("py-crud", "default", got)
        got.data = {"k": "stale"}
        with self.assertRaises(client.exceptions.ApiException) as e:
            self.core.replace_namespaced_config_map("py-crud", "default", got)
        self.assertEqual(e.exception.status, 409)
        self.assertIn("Conflict", e.exception.body)
        patched = self.core.patch_namespaced_config_map("py-crud", "default", {"metadata": {"labels": {"extra": "1"}}})
        self.assertEqual(patched.metadata.labels, {"app": "py", "extra": "1"})
        self.core.delete_namespaced_config_map("py-crud", "default")
        with self.assertRaises(client.exceptions.ApiException):
            self.core.read_namespaced_config_map("py-crud", "default")

    def test_list_selectors_and_pages(self):
        self.core.create_namespace(client.V1Namespace(metadata=client.V1ObjectMeta(name="py-list")))
        for i in range(5):
            self.core.create_namespaced_config_map("py-list", self.cm("item-%d" % i, {"n": str(i), "odd": str(i % 2)}))
        odd = self.core.list_namespaced_config_map("py-list", label_selector="odd=1")
        self.assertEqual([c.metadata.name for c in odd.items], ["item-1", "item-3"])
        not_two = self.core.list_namespaced_config_map("py-list", field_selector="metadata.name!=item-2")
        self.assertEqual(len(not_two.items), 4)
        names, token = [], None
        while True:
            page = self.core.list_namespaced_config_map("py-list", limit=2, _continue=token)
            names += [c.metadata.name for c in page.items]
            token = page.metadata._continue
            if not token:
                break
        self.assertEqual(names, ["item-%d" % i for i in range(5)])

    def test_watch_events(self):
        start = self.core.list_namespaced_config_map("default").metadata.resource_version
        seen = []
        w = watch.Watch()

        def run():
            for ev in w.stream(self.core.list_namespaced_config_map, "default", resource_version=start,
                               label_selector="watched=yes", timeout_seconds=5):
                seen.append((ev["type"], ev["object"].metadata.name))
                if len(seen) == 3:
                    w.stop()

        t = threading.Thread(target=run)
        t.start()
        time.sleep(0.3)
        self.core.create_namespaced_config_map("default", self.cm("py-watch", {"watched": "yes"}))
        self.core.create_namespaced_config_map("default", self.cm("py-ignored", {"watched": "no"}))
        self.core.patch_namespaced_config_map("py-watch", "default", {"data": {"k": "changed"}})
        self.core.delete_namespaced_config_map("py-watch", "default")
        t.join(10)
        self.assertEqual(seen, [("ADDED", "py-watch"), ("MODIFIED", "py-watch"), ("DELETED", "py-watch")])

    def test_watch_too_old_is_gone(self):
        first = self.core.create_namespaced_config_map("default", self.cm("py-old")).metadata.resource_version
        for i in range(60):
            self.core.patch_namespaced_config_map("py-old", "default", {"data": {"i": str(i)}})
        with self.assertRaises(client.exceptions.ApiException) as e:
            for _ in watch.Watch().stream(self.core.list_namespaced_config_map, "default",
                                          resource_version=first, timeout_seconds=2):
                pass
        self.assertEqual(e.exception.status, 410)

    def test_custom_resources(self):
        ext = client.ApiextensionsV1Api(self.api)
        ext.create_custom_resource_definition({
            "apiVersion": "apiextensions.k8s.io/v1", "kind": "CustomResourceDefinition",
            "metadata": {"name": "gizmos.example.org"},
            "spec": {"group": "example.org", "scope": "Namespaced",
                     "names": {"kind": "Gizmo", "plural": "gizmos"},
                     "versions": [{"name": "v1", "served": True, "storage": True,
                                   "subresources": {"status": {}},
                                   "schema": {"openAPIV3Schema": {"type": "object",
                                                                  "x-kubernetes-preserve-unknown-fields": True}}}]}})
        co = client.CustomObjectsApi(self.api)
        co.create_namespaced_custom_object("example.org", "v1", "default", "gizmos", {
            "apiVersion": "example.org/v1", "kind": "Gizmo", "metadata": {"name": "g1"}, "spec": {"refName": "a"}})
        co.patch_namespaced_custom_object_status("example.org", "v1", "default", "gizmos", "g1",
                                                 {"status": {"phase": "Ready"}})
        items = co.list_namespaced_custom_object("example.org", "v1", "default", "gizmos",
                                                 field_selector="spec.refName=a")["items"]
        self.assertEqual([(i["metadata"]["name"], i["status"]["phase"]) for i in items], [("g1", "Ready")])
        groups = [g.name for g in client.ApisApi(self.api).get_api_versions().groups]
        self.assertIn("example.org", groups)

    def test_workload_cluster_token(self):
        wc = api_client(os.path.join(self.world, "wc-0.kubeconfig"))
        core = client.CoreV1Api(wc)
        core.create_namespaced_config_map("default", self.cm("only-in-wc"))
        self.assertEqual(core.read_namespaced_config_map("only-in-wc", "default").metadata.name, "only-in-wc")
        with self.assertRaises(client.exceptions.ApiException) as e:
            self.core.read_namespaced_config_map("only-in-wc", "default")
        self.assertEqual(e.exception.status, 404)

    def test_zz_sigint_exits_cleanly(self):
        t0 = time.monotonic()
        self.proc.send_signal(signal.SIGINT)  # the kubectl test covers SIGTERM
        code = self.proc.wait(timeout=2)
        self.assertEqual(code, 0)
        self.assertLess(time.monotonic() - t0, 2.0)


if __name__ == "__main__":
    SIM = sys.argv.pop(1)
    unittest.main(verbosity=2)
