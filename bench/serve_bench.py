#!/usr/bin/python3
"""Throughput, CPU and memory of `quenlox serve`.

The test host (tests/support/test_host_main.cpp) serves a disk of --size bytes (4 GiB by default; about half of it
random data, the rest runs of zeros, computed in memory) over nfcssl; libnbd's Python binding reads it whole through
`quenlox serve`, in requests of --request-size bytes with --in-flight of them outstanding. For every compression and
depth the script prints the MiB/s served, quenlox's CPU seconds per GiB served (user + system, from the child's
rusage), its peak resident set, and the test host's CPU per GiB for comparison; then it checks two targets:

  - peak RSS below depth x 33 MiB + 64 MiB;
  - with none and skipz, quenlox's CPU per GiB at most twice what `openssl speed -evp aes-256-gcm` needs to decrypt
    one GiB (measured in the same run), so that quenlox is not what limits the transfer.

As a yardstick it also runs bench/receive_floor (built with quenlox): a bare OpenSSL receiver of the same TLS stream
over loopback TCP that forwards what it decrypts on a Unix socket and does nothing else. Its CPU per GiB is the least
that receiving costs on this machine; the "x floor" column is quenlox's CPU per GiB divided by it.

    bench/serve_bench.py --build build-rel [--size 4G] [--depths 1,16,32] [--compressions none,zlib,skipz] [--verify]

Build first with -DCMAKE_BUILD_TYPE=RelWithDebInfo (targets quenlox, test_host and receive_floor). The exit status
is 1 when a target is missed.
"""

import argparse
import hashlib
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "serve", "e2e"))

import nbd  # noqa: E402

from e2e_common import MIB, Scratch, ServeRun, TestHost, summary_served  # noqa: E402

GIB = 1 << 30
TICKS = os.sysconf("SC_CLK_TCK")


def size_value(text):
    units = {"K": 1 << 10, "M": MIB, "G": GIB}
    return int(text[:-1]) * units[text[-1]] if text[-1] in units else int(text)


def process_cpu(pid):
    """User + system CPU seconds used so far by a live process."""
    with open(f"/proc/{pid}/stat") as file:
        fields = file.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def aes_gcm_cpu_per_gib(seconds):
    """CPU seconds that OpenSSL's AES-256-GCM takes to decrypt one GiB in TLS-record-sized blocks."""
    out = subprocess.run(["openssl", "speed", "-mr", "-decrypt", "-evp", "aes-256-gcm", "-bytes", "16384",
                          "-seconds", str(seconds)], capture_output=True, text=True, check=True).stdout
    rate = next(float(line.split(":")[-1]) for line in out.splitlines() if line.startswith("+F:"))
    return GIB / rate


def receive_floor(build, size):
    """(user, system) CPU seconds per GiB of a bare TLS receiver that forwards what it decrypts."""
    out = subprocess.run([os.path.join(build, "bench", "receive_floor"), "--size", str(size)], capture_output=True,
                         text=True, check=True).stdout.split()
    return float(out[1]), float(out[3])


def read_whole(run, size, request, in_flight, verify):
    """Reads the export whole with libnbd; returns (seconds from the first request to the last reply, digest)."""
    handle = nbd.NBD()
    handle.connect_command(run.argv)
    if handle.get_size() != size:
        raise SystemExit(f"export size {handle.get_size()}, expected {size}")
    free = [nbd.Buffer(request) for _ in range(in_flight)]
    outstanding = {}
    done = {}
    digest = hashlib.sha256() if verify else None
    next_hashed = 0
    offset = 0
    started = time.monotonic()
    while offset < size or outstanding:
        while offset < size and free:
            length = min(request, size - offset)
            buffer = free.pop() if length == request else nbd.Buffer(length)
            outstanding[handle.aio_pread(buffer, offset)] = (buffer, offset, length)
            offset += length
        cookie = handle.aio_peek_command_completed()
        if cookie == 0:
            handle.poll(-1)
            continue
        handle.aio_command_completed(cookie)
        buffer, at, length = outstanding.pop(cookie)
        if verify:
            done[at] = buffer.to_bytearray()
            while next_hashed in done:
                piece = done.pop(next_hashed)
                digest.update(piece)
                next_hashed += len(piece)
        if length == request:
            free.append(buffer)
    elapsed = time.monotonic() - started
    handle.shutdown()
    del handle
    return elapsed, digest.hexdigest() if verify else None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="build directory holding quenlox and tests/test_host")
    parser.add_argument("--size", default="4G", help="disk size (4G)")
    parser.add_argument("--depths", default="1,16,32")
    parser.add_argument("--compressions", default="none,zlib,skipz")
    parser.add_argument("--request-size", default="32M", help="bytes per NBD read (32M, the largest served)")
    parser.add_argument("--in-flight", type=int, default=4, help="NBD reads outstanding (4)")
    parser.add_argument("--openssl-seconds", type=int, default=3)
    parser.add_argument("--verify", action="store_true", help="compare the SHA-256 of what was read with the disk's")
    args = parser.parse_args()

    quenlox = os.path.join(args.build, "quenlox")
    test_host = os.path.join(args.build, "tests", "test_host")
    size = size_value(args.size)
    request = size_value(args.request_size)
    depths = [int(d) for d in args.depths.split(",")]
    compressions = args.compressions.split(",")
    gib = size / GIB

    aes = aes_gcm_cpu_per_gib(args.openssl_seconds)
    floor_user, floor_system = receive_floor(args.build, size)
    floor = floor_user + floor_system
    print(f"disk {size} bytes ({gib:.2f} GiB), requests of {request} bytes, {args.in_flight} in flight, nfcssl")
    print(f"openssl speed -evp aes-256-gcm decrypts 1 GiB in {aes:.3f} CPU s; CPU target for none and skipz: "
          f"{2 * aes:.3f} s/GiB")
    print(f"a bare TLS receiver that forwards what it decrypts needs {floor:.3f} CPU s/GiB (user {floor_user:.2f}, "
          f"sys {floor_system:.2f})")
    expected_digest = None
    if args.verify:
        expected_digest = subprocess.run([test_host, "--disk-size", str(size), "--digest"], capture_output=True,
                                         text=True, check=True).stdout.split()[0].split("=")[1]

    header = (f"{'compression':<11} {'depth':>5} {'MiB/s':>8} {'CPU s/GiB':>9} {'(user':>6} {'sys)':>5} {'host s/GiB':>10} "
              f"{'wire/data':>9} {'x floor':>7} {'peak RSS MiB':>12} {'RSS target':>10}  verdict")
    print(header)
    missed = 0
    with Scratch() as scratch, TestHost(test_host, ["--disk-size", str(size), "--transport", "nfcssl"]) as host:
        for compression in compressions:
            for depth in depths:
                run = ServeRun(scratch, quenlox, host, ["--compression", compression, "--depth", str(depth),
                                                        "--transport", "nfcssl", "--verbose"])
                host_before = process_cpu(host.process.pid)
                elapsed, digest = read_whole(run, size, request, args.in_flight, args.verify)
                status, err, report = run.result(timeout=120)
                host_cpu = process_cpu(host.process.pid) - host_before
                if status != 0 or summary_served(err) != size:
                    print(f"{compression} depth {depth}: quenlox exited with {status}:\n{err}")
                    return 1
                wire = next(int(line.split("wire bytes ")[1].split(",")[0]) for line in err.splitlines()
                            if line.startswith("summary: "))
                cpu = (report["user"] + report["system"]) / gib
                rss = report["maxrss_kib"] / 1024
                rss_target = depth * 33 + 64
                verdicts = []
                if rss >= rss_target:
                    verdicts.append("RSS over target")
                if compression in ("none", "skipz") and cpu > 2 * aes:
                    verdicts.append("CPU over target")
                if args.verify and digest != expected_digest:
                    verdicts.append("bytes differ")
                missed += len(verdicts)
                print(f"{compression:<11} {depth:>5} {size / MIB / elapsed:>8.1f} {cpu:>9.3f} "
                      f"{report['user'] / gib:>6.2f} {report['system'] / gib:>5.2f} {host_cpu / gib:>10.3f} "
                      f"{wire / size:>9.3f} {cpu / floor:>7.2f} {rss:>12.1f} {rss_target:>10}  {', '.join(verdicts) or 'ok'}",
                      flush=True)
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
