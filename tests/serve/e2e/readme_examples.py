#!/usr/bin/python3
"""Runs the usage examples of README.md as they stand there (the blocks after <!-- example libnbd --> and
<!-- example qemu-img -->) against the test host, so that the README cannot drift from what works. Only the host
name and the socket path are replaced; `quenlox` is found on PATH, the password comes from QUENLOX_PASSWORD and the
test host's certificate is the system trust store through SSL_CERT_FILE. Each example must read the disk and leave
quenlox to end with status 0: the `quenlox` on PATH runs the real one and records its exit status.

    readme_examples.py --quenlox Q --test-host T
"""

import os
import shlex
import signal
import subprocess
import sys
import time

from e2e_common import MIB, PASSWORD, Scratch, TestHost, arguments, check, disk_image, run_cases

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "README.md")
# What the examples name, which the test host is set up to answer.
HOST = "esx01"
USER = "root"
VM_ID = "3"
DISK = "[datastore1] vm/vm.vmdk"
SOCKET = "/tmp/disk.sock"
SIZE = 3 * MIB + 1536


def example(name):
    """The fenced block that follows the line <!-- example NAME --> in the README."""
    with open(README) as file:
        lines = file.read().splitlines()
    marker = f"<!-- example {name} -->"
    check(marker in lines, f"README has no {marker}")
    start = lines.index(marker) + 1
    check(start < len(lines) and lines[start].startswith("```"), f"no code block after {marker}")
    end = lines.index("```", start + 1)
    return "\n".join(lines[start + 1:end]) + "\n"


def replace(text, old, new):
    """`text` with `old` replaced; the example must name it, else the README and this test have parted."""
    check(old in text, f"the example no longer contains {old!r}")
    return text.replace(old, new)


def status_recorder(bin_dir, quenlox, status_file):
    """Puts a `quenlox` into bin_dir that runs the real one and then writes its exit status to the file `status_file`
    (whole, by a rename)."""
    path = os.path.join(bin_dir, "quenlox")
    into = shlex.quote(status_file)
    with open(path, "w") as file:
        file.write(f'#!/bin/sh\n{shlex.quote(os.path.abspath(quenlox))} "$@"\nstatus=$?\n'
                   f'echo "$status" > {into}.new && mv {into}.new {into}\nexit "$status"\n')
    os.chmod(path, 0o755)


def check_exit_zero(status_file, timeout=30):
    """Checks that quenlox's run has been recorded with status 0, and removes the record for the next example. A
    server command may still be shutting down when its client is done."""
    deadline = time.monotonic() + timeout
    while not os.path.exists(status_file) and time.monotonic() < deadline:
        time.sleep(0.05)
    check(os.path.exists(status_file), "quenlox did not end")
    with open(status_file) as file:
        exited = file.read().split()
    os.unlink(status_file)
    check(exited == ["0"], f"quenlox exited with {', '.join(exited)}")


def main():
    args = arguments(__doc__)
    with Scratch() as scratch:
        vim_cert = scratch.file("vim.pem")
        host_args = ["--user", USER, "--password", PASSWORD, "--vm-id", VM_ID, "--disk-path", DISK,
                     "--disk-size", str(SIZE), "--vim-cert-out", vim_cert]
        with TestHost(args.test_host, host_args, connections=2) as host:
            image = disk_image(args.test_host, scratch, SIZE)
            bin_dir = scratch.file("bin")
            os.mkdir(bin_dir)
            status_file = scratch.file("status_file")
            status_recorder(bin_dir, args.quenlox, status_file)
            env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ.get("PATH", ""),
                       QUENLOX_PASSWORD=PASSWORD, SSL_CERT_FILE=vim_cert)
            host_value = f"127.0.0.1:{host.vim_port}"
            groups = []

            def libnbd():
                code = replace(example("libnbd"), f'"{HOST}"', f'"{host_value}"')
                saved = dict(os.environ)
                os.environ.clear()
                os.environ.update(env)
                try:
                    names = {}
                    exec(compile(code, "README.md (libnbd)", "exec"), names)
                    check(names["first_sector"] == image[:512], "the first sector differs from the disk")
                    names.clear()  # drops the handle, which closes the connection and waits for quenlox
                finally:
                    os.environ.clear()
                    os.environ.update(saved)
                check_exit_zero(status_file)

            def qemu_img():
                work = scratch.file("qemu-img")
                os.mkdir(work)
                script = replace(replace(example("qemu-img"), f"--host {HOST} ", f"--host {host_value} "),
                                 SOCKET, os.path.join(work, "disk.sock"))
                shell = subprocess.Popen(["bash", "-euo", "pipefail", "-c", script], cwd=work, env=env,
                                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                         start_new_session=True)
                groups.append(shell.pid)
                try:
                    out, _ = shell.communicate(timeout=120)
                    check(shell.returncode == 0, f"the example ended with {shell.returncode}: {out}")
                    raw = os.path.join(work, "vm.raw")
                    subprocess.run(["qemu-img", "convert", "-f", "qcow2", "-O", "raw", os.path.join(work, "vm.qcow2"),
                                    raw], check=True)
                    with open(raw, "rb") as file:
                        check(file.read() == image, "vm.qcow2 differs from the disk")
                    check_exit_zero(status_file)
                finally:
                    if shell.poll() is None:
                        shell.kill()
                        shell.wait()

            failures = run_cases([("README libnbd example", libnbd), ("README qemu-img example", qemu_img)])
            if not failures:
                failures = run_cases([("test host saw no breach", host.finish)])
            # socat, which the example leaves in the background, has ended with its serve run by now; what a failed
            # run left behind goes with the example's own process group.
            for group in groups:
                try:
                    os.killpg(group, signal.SIGKILL)
                except ProcessLookupError:
                    pass
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
