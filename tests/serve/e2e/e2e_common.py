"""Shared pieces of the end-to-end scripts: the test host program, quenlox serve as an NBD client's server command,
and the disk image to compare against."""

import argparse
import hashlib
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CHILD = os.path.join(HERE, "e2e_child.py")
PYTHON = "/usr/bin/python3"
MIB = 1 << 20
PASSWORD = "secret"
DISK_PATH = "[datastore1] vm-1/vm-1.vmdk"


def arguments(description, extra=None):
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--quenlox", required=True, help="the quenlox binary")
    parser.add_argument("--test-host", required=True, help="the test_host program")
    if extra:
        extra(parser)
    return parser.parse_args()


class Failed(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failed(what)


class TestHost:
    """The test_host program, started with its ports and thumbprints read from its first line. With `connections`
    (the runs to come) it ends by itself once `finish` has made one more; `finish` then checks that it saw no
    protocol breach. The extra connection keeps the host, and its vim25 endpoint, up until the last run has logged
    out."""

    def __init__(self, binary, args, connections=None):
        command = [binary] + list(args) + (["--connections", str(connections + 1)] if connections else [])
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if not line:
            self.process.wait()
            raise Failed(f"test_host did not start: {self.process.stderr.read()}")
        head, _, ticket = line.rstrip("\n").partition(" ticket=")
        fields = dict(item.split("=", 1) for item in head.split())
        self.nfc_port = int(fields["nfc_port"])
        self.vim_port = int(fields["vim_port"])
        self.vim_sha256 = fields["vim_sha256"]
        self.ticket = ticket

    def finish(self, timeout=30):
        """Ends the host with its last connection; fails on a breach or a non-zero status."""
        socket.create_connection(("127.0.0.1", self.nfc_port)).close()
        try:
            _, err = self.process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.stop()
            raise Failed("test_host did not end after its connections")
        check(self.process.returncode == 0, f"test_host ended with {self.process.returncode}: {err}")

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.communicate()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class Scratch:
    """A private temporary directory, removed with what it holds."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="quenlox-e2e-")

    def file(self, name):
        return os.path.join(self.path, name)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        shutil.rmtree(self.path, ignore_errors=True)


class ServeRun:
    """One quenlox serve run as an NBD client's server command: `argv` is what the client starts; once the run is
    over, `result()` gives its exit status, standard error and resource use."""

    counter = 0

    def __init__(self, scratch, quenlox, host, options=(), password=PASSWORD, disk=DISK_PATH, cpus=None):
        ServeRun.counter += 1
        stem = scratch.file(f"run{ServeRun.counter}")
        self.stderr_path = stem + ".err"
        self.report_path = stem + ".report"
        self.pid_path = stem + ".pid"
        serve = [quenlox, "serve", "--host", f"127.0.0.1:{host.vim_port}", "--user", "root", "--vm-id", "vm-1",
                 "--disk", disk, "--thumbprint", "sha256:" + host.vim_sha256] + list(options)
        job = {"argv": serve, "env": {"QUENLOX_PASSWORD": password}, "stderr": self.stderr_path,
                "report": self.report_path, "cpus": list(cpus) if cpus else None, "pidfile": self.pid_path}
        self.spec_path = stem + ".json"
        with open(self.spec_path, "w") as file:
            json.dump(job, file)
        self.argv = [PYTHON, CHILD, self.spec_path]

    def pid(self):
        """The process id of the command, once the client has started it."""
        with open(self.pid_path) as file:
            return int(file.read())

    def result(self, timeout=30):
        """(status, stderr text, report) once the child has ended."""
        deadline = time.monotonic() + timeout
        while not os.path.exists(self.report_path):
            if time.monotonic() > deadline:
                raise Failed("quenlox serve did not end")
            time.sleep(0.01)
        with open(self.report_path) as file:
            report = json.load(file)
        with open(self.stderr_path, encoding="utf-8", errors="replace") as file:
            err = file.read()
        return report["status"], err, report


def disk_image(test_host, scratch, size, seed=1):
    """The test host's disk as bytes, as its own --write-image writes it, checked against its --digest."""
    path = scratch.file(f"disk-{size}-{seed}.img")
    subprocess.run([test_host, "--disk-size", str(size), "--seed", str(seed), "--write-image", path], check=True)
    with open(path, "rb") as file:
        data = file.read()
    digest = subprocess.run([test_host, "--disk-size", str(size), "--seed", str(seed), "--digest"], check=True,
                            capture_output=True, text=True).stdout.split()
    check(digest[0] == "sha256=" + hashlib.sha256(data).hexdigest(), "test_host --digest disagrees with its image")
    return data


def summary_count(err, name):
    """The number after `name` ("bytes served", "wire bytes", "host reads") in the verbose summary line, or None
    without one."""
    for line in err.splitlines():
        if line.startswith("summary: "):
            for field in line[len("summary: "):].split(", "):
                if field.startswith(name + " "):
                    return int(field[len(name) + 1:])
    return None


def summary_served(err):
    """The byte count of the verbose summary line, or None without one."""
    return summary_count(err, "bytes served")


def run_cases(cases):
    """Runs named cases (callables) in order, prints each outcome and returns the number that failed."""
    failures = 0
    for name, case in cases:
        started = time.monotonic()
        try:
            case()
            print(f"ok   {name} ({time.monotonic() - started:.2f} s)", flush=True)
        except Exception as failure:  # a client library's error fails the case like a failed check
            failures += 1
            print(f"FAIL {name}: {type(failure).__name__}: {failure}", flush=True)
    return failures
