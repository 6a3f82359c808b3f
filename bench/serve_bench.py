#!/usr/bin/python3
"""Throughput, CPU and memory of `quenlox serve`, against yardsticks measured in the same run.

The test host (tests/support/test_host_main.cpp) serves over nfcssl a disk of --size bytes (4 GiB by default), and
libnbd's Python binding reads it whole through `quenlox serve`, in requests of --request-size bytes with --in-flight
of them outstanding. Two disks are read:

  - random: the test host's computed disk, about half random data and half runs of zeros, with none, zlib and
    skipz at every depth;
  - real: bytes of real files of this machine, text from /usr/share and binaries (ELF files) from /usr/lib in
    equal shares, concatenated and cut to --size, served by the test host from a file, with zlib and skipz.

For every row the script prints the MiB/s served, quenlox's CPU seconds (user + system, from the child's rusage)
per GiB served and per GiB received on the wire (the bytes of the host's chunks), the test host's CPU per GiB, the
ratio of wire bytes to disk bytes and quenlox's peak RSS.

Like for like, costs are marginal: every configuration but none is read through quenlox runs of two lengths, the first
eighth of the disk and the whole disk, and the short run's CPU, wire bytes and bytes served are taken from the long
run's (none's is read inside one run, below). What a run spends once (process start, login, both TLS handshakes, the
first touch of reply buffers) drops out, and what remains is the cost of the bytes themselves. The yardsticks time only
their loops, after their buffers have been touched once, which is their own marginal cost:


  - bench/receive_floor: a bare OpenSSL receiver that takes the stream as quenlox takes it from the test host, in
    reads of 1 MiB (the host's read size) with the row's depth of them outstanding, a small request sent for each,
    over loopback TCP; its sender answers each read as the test host does under none (the same TLS records, made
    by the test host's own chunk encoder, so the same pace and the same round trips, the pipe drained after every
    answer at depth 1). It parses nothing, forwards the data on a Unix socket and does nothing else; its CPU per GiB
    received at the row's depth is the least that receiving costs;
  - bench/decode_floor: libdeflate alone decoding the zlib chunks of the same disk, made by the test host's own
    chunk encoder; its CPU per GiB decoded is the least that inflating those chunks costs.

Each process runs on a CPU of its own (--cpus, by default the last three that this process may use, when it may
use four or more): quenlox, the yardsticks and the receiver's receiving thread on the first, the test host and the
receiver's sending thread on the second, the NBD client (this script) and the receiver's discarding thread on the
third. So the same work runs in the same places in every run, and the scheduler's moves do not enter the figures.

A none row is judged on pairs, --pairs of them: the bare receiver receives seven eighths of the disk's size at the
row's depth, then quenlox serves the whole disk, and the pair's ratio is quenlox's CPU per GiB received over the
receiver's. For quenlox this is read inside the run, like the receiver's loop (timed from its first request): once
every reply of the first eighth has come, the client waits while its threads' CPU clocks are read, and again after
the last reply, so that start-up, logins, handshakes and the first touch of reply buffers stay out without a second
run. The row's verdict is the median of its pairs' ratios, so that neither a machine whose speed drifts over the
minutes of a benchmark nor one run disturbed by something else moves it. The row shows the medians of both figures
and the range of the ratios. Every other row reads each length --repeat times and the cheapest of each length
counts.

Targets, all checked in this run (the exit status is 0 when all hold, 1 otherwise):

  - none:  the median over its pairs of quenlox's CPU per GiB received over the bare receiver's, at most 1.15;
  - skipz (random disk): CPU per GiB served at most none's at the same depth;
  - zlib (both disks): CPU per GiB served at most 1.2 x (none's at the same depth + libdeflate's per GiB decoded of
    the same disk's chunks);
  - peak RSS below depth x 33 MiB + 64 MiB, with the requests of --request-size and again with 1 MiB requests
    (64 in flight, so that depth and not the client bounds what is pending).

The real disk's skipz rows are shown beside none's for comparison only: on a disk with few zero sectors skipz saves
nothing on most ranges, and the host sends those raw, as under none.

Last, one host read of --one-byte-read bytes (1 MiB) is answered in chunks of 1 byte each, and quenlox's CPU for it
is reported (no target).

A run that fails (libnbd's error, or quenlox ending with another status than 0 or serving less than asked) ends the
benchmark with status 1 after the name of its row and the last lines of quenlox's standard error.

    bench/serve_bench.py --build build [--size 4G] [--depths 1,16,32] [--repeat 3] [--pairs 11]
                         [--one-byte-read 1M] [--disks random,real] [--compressions none,zlib,skipz]
                         [--real-disk FILE] [--verify] [--cpus Q,H,C|none]

A run of some rows makes and measures only what they need: the real disk, for one, only when one of its rows runs.

Build first with -DCMAKE_BUILD_TYPE=RelWithDebInfo (targets quenlox, test_host, receive_floor and decode_floor).
A build of its own with -DQUENLOX_BENCH_COSTLIER=ON copies each reply four times more before it is written, about a
quarter more CPU per GiB: pointed at with --build, it must miss every none row.
"""

import argparse
import contextlib
import hashlib
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "serve", "e2e"))

import nbd  # noqa: E402

from e2e_common import MIB, Failed, Scratch, ServeRun, TestHost, summary_count, summary_served  # noqa: E402

GIB = 1 << 30
TICKS = os.sysconf("SC_CLK_TCK")
BASE_FRACTION = 8  # the short run reads the first 1/8 of the disk
RSS_REQUEST = MIB
RSS_IN_FLIGHT = 64
STDERR_TAIL = 20  # lines of quenlox's standard error shown when a run fails
# The rows each disk has, in the order they run: zlib's and skipz's targets rest on none's figures.
DISK_COMPRESSIONS = {"random": ["none", "zlib", "skipz"], "real": ["zlib", "skipz"]}


class RunFailed(Exception):
    """A quenlox run that did not serve what was asked: its row, what went wrong and the end of its standard
    error."""

    def __init__(self, row, what, err):
        tail = "".join(f"  {line}\n" for line in err.splitlines()[-STDERR_TAIL:])
        super().__init__(f"failed: {row}: {what}; the last lines of quenlox's standard error:\n{tail}")


def size_value(text):
    units = {"K": 1 << 10, "M": MIB, "G": GIB}
    return int(text[:-1]) * units[text[-1]] if text[-1] in units else int(text)


def process_cpu(pid):
    """User + system CPU seconds used so far by a live process."""
    with open(f"/proc/{pid}/stat") as file:
        fields = file.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


class Placement:
    """The CPUs of quenlox, the test host and the NBD client (this process), or none at all."""

    def __init__(self, text):
        allowed = sorted(os.sched_getaffinity(0))
        if text == "none" or (text is None and len(allowed) < 4):
            self.cpus = None
        elif text is None:
            self.cpus = allowed[-3:]
        else:
            self.cpus = [int(cpu) for cpu in text.split(",")]
            if len(self.cpus) != 3 or len(set(self.cpus)) != 3 or not set(self.cpus) <= set(allowed):
                raise SystemExit(f"--cpus wants three different CPUs among {allowed}")
        if self.cpus:
            os.sched_setaffinity(0, {self.client})

    quenlox = property(lambda self: self.cpus[0] if self.cpus else None)
    host = property(lambda self: self.cpus[1] if self.cpus else None)
    client = property(lambda self: self.cpus[2] if self.cpus else None)

    def describe(self):
        if not self.cpus:
            return "processes not pinned to CPUs"
        return f"CPUs: quenlox {self.quenlox}, test host {self.host}, NBD client {self.client}"

    @contextlib.contextmanager
    def starting_host(self):
        """Children started inside run on the test host's CPU."""
        if self.cpus:
            os.sched_setaffinity(0, {self.host})
        try:
            yield
        finally:
            if self.cpus:
                os.sched_setaffinity(0, {self.client})

    def floor_figures(self, program, args, threads=False):
        """The numbers that a yardstick program prints after its labels, run on quenlox's CPU (a receiver's three
        threads each on the CPU of the process whose work it does)."""
        if self.cpus and threads:
            args = args + ["--cpus", ",".join(map(str, self.cpus))]
        preexec = (lambda: os.sched_setaffinity(0, {self.quenlox})) if self.cpus else None
        out = subprocess.run([program] + args, capture_output=True, text=True, check=True,
                             preexec_fn=preexec).stdout.split()
        return [float(word) for word in out[1::2]]


def real_files(root, wanted):
    """Paths under root, in a fixed order, whose first bytes say what `wanted` ("text" or "elf") they are."""
    for folder, subfolders, names in os.walk(root):
        subfolders.sort()
        for name in sorted(names):
            path = os.path.join(folder, name)
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            try:
                with open(path, "rb") as file:
                    head = file.read(4096)
            except OSError:
                continue
            if wanted == "elf" and head.startswith(b"\x7fELF"):
                yield path
            elif wanted == "text" and head and b"\0" not in head:
                try:
                    head.decode("utf-8")
                except UnicodeDecodeError:
                    continue
                yield path


def write_real_disk(path, size):
    """Text and binaries of this machine in equal shares, file by file, cut to size (each kind starts over from its
    first file when it runs out)."""
    kinds = {"text": ("/usr/share", "text"), "binaries": ("/usr/lib", "elf")}
    found = {kind: [] for kind in kinds}
    sources = {kind: real_files(*where) for kind, where in kinds.items()}
    turn = {kind: 0 for kind in kinds}
    written = {kind: 0 for kind in kinds}
    with open(path, "wb") as out:
        while sum(written.values()) < size:
            kind = min(written, key=written.get)
            name = next(sources[kind], None) if sources[kind] else None
            if name is not None:
                found[kind].append(name)
            elif not found[kind]:
                raise SystemExit(f"no {kind} found under {kinds[kind][0]}")
            else:
                sources[kind] = None
                name = found[kind][turn[kind] % len(found[kind])]
                turn[kind] += 1
            with open(name, "rb") as file:
                data = file.read(size - sum(written.values()))
            out.write(data)
            written[kind] += len(data)


def read_export(run, size, length, request, in_flight, verify, pause_at=None, on_pause=None):
    """Reads the first `length` bytes of the export with libnbd; returns (seconds from the first request to the last
    reply, digest). With `pause_at`, every reply below it has come before a request at or above it goes out, and
    `on_pause` is called in between; it is called again after the last reply."""
    handle = nbd.NBD()
    handle.connect_command(run.argv)
    if handle.get_size() != size:
        raise Failed(f"export size {handle.get_size()}, expected {size}")
    free = [nbd.Buffer(request) for _ in range(in_flight)]
    outstanding = {}
    done = {}
    digest = hashlib.sha256() if verify else None
    next_hashed = 0
    offset = 0
    started = time.monotonic()
    while offset < length or outstanding:
        if offset == pause_at and not outstanding:
            on_pause()
            pause_at = None
        while offset < length and free and (pause_at is None or offset < pause_at):
            part = min(request, length - offset)
            buffer = free.pop() if part == request else nbd.Buffer(part)
            outstanding[handle.aio_pread(buffer, offset)] = (buffer, offset, part)
            offset += part
        cookie = handle.aio_peek_command_completed()
        if cookie == 0:
            handle.poll(-1)
            continue
        handle.aio_command_completed(cookie)
        buffer, at, part = outstanding.pop(cookie)
        if verify:
            done[at] = buffer.to_bytearray()
            while next_hashed in done:
                piece = done.pop(next_hashed)
                digest.update(piece)
                next_hashed += len(piece)
        if part == request:
            free.append(buffer)
    elapsed = time.monotonic() - started
    if on_pause:
        on_pause()
    handle.shutdown()
    del handle
    return elapsed, digest.hexdigest() if verify else None


def threads_cpu(pid):
    """CPU seconds that the live process's threads have run so far, to the nanosecond."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as file:
                total += int(file.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass  # a thread that ended between the listing and the read
    return total / 1e9


class Measured:
    """One quenlox run: CPU seconds, bytes served and received on the wire, peak RSS, wall time, host CPU. With
    `steady_from`, also the CPU that quenlox spent serving the bytes from there on, read from its threads' clocks
    while it waits with every earlier reply written (`steady_cpu`), over that many bytes (`steady_bytes`)."""

    def __init__(self, row, scratch, quenlox, host, size, length, options, request, in_flight, verify=False,
                 cpu=None, steady_from=None):
        run = ServeRun(scratch, quenlox, host, list(options) + ["--transport", "nfcssl", "--verbose"],
                       cpus=None if cpu is None else [cpu])
        host_before = process_cpu(host.process.pid)
        readings = []
        pause = (lambda: readings.append(threads_cpu(run.pid()))) if steady_from else None
        failure = None
        try:
            self.elapsed, self.digest = read_export(run, size, length, request, in_flight, verify, steady_from, pause)
        except (nbd.Error, Failed) as error:
            failure = str(error)  # the handle goes with the error, which closes the connection: quenlox can end
        try:
            status, err, report = run.result(timeout=600)
        except Failed as error:
            with open(run.stderr_path, encoding="utf-8", errors="replace") as file:
                raise RunFailed(row, "; ".join(filter(None, [failure, str(error)])), file.read()) from None
        self.host_cpu = process_cpu(host.process.pid) - host_before
        self.served = summary_served(err)
        if failure or status != 0 or self.served != length:
            outcome = f"quenlox exited with {status}" + (f" after serving {self.served} of {length} bytes"
                                                         if self.served is not None else "")
            raise RunFailed(row, "; ".join(filter(None, [failure, outcome])), err)
        self.wire = summary_count(err, "wire bytes")
        if steady_from:
            self.steady_cpu = readings[1] - readings[0]
            self.steady_bytes = length - steady_from
        self.cpu = report["user"] + report["system"]
        self.rss_mib = report["maxrss_kib"] / 1024


class Pair:
    """A none row's pair: the bare receiver's run (user, system) and quenlox's run over the whole disk just after it,
    its steady cost read from the first eighth on."""

    def __init__(self, whole, floor):
        self.whole = whole
        self.served = whole.steady_cpu / (whole.steady_bytes / GIB)
        self.received = self.served * whole.served / whole.wire
        self.floor_user, self.floor_system = floor
        self.floor = self.floor_user + self.floor_system
        self.ratio = self.received / self.floor


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="build directory holding quenlox, tests/test_host and bench/")
    parser.add_argument("--size", default="4G", help="disk size (4G)")
    parser.add_argument("--depths", default="1,16,32")
    parser.add_argument("--disks", default="random,real", help="which disks to read (random,real)")
    parser.add_argument("--compressions", default="none,zlib,skipz", help="which compressions to ask for; zlib's and "
                        "skipz's targets need none (none,zlib,skipz)")
    parser.add_argument("--request-size", default="32M", help="bytes per NBD read (32M, the largest served)")
    parser.add_argument("--in-flight", type=int, default=4, help="NBD reads outstanding (4)")
    parser.add_argument("--one-byte-read", default="1M", help="host read answered in 1-byte chunks (1M; 0: none)")
    parser.add_argument("--repeat", type=int, default=3, help="runs of each length per row but none's; the cheapest "
                        "of each counts (3)")
    parser.add_argument("--pairs", type=int, default=11, help="pairs of a bare receiver's run and quenlox's run "
                        "per none row; the median of their ratios counts (11)")
    parser.add_argument("--cpus", help="CPUs of quenlox, the test host and the NBD client, or none (default: the last "
                        "three this process may use, when it may use four or more)")
    parser.add_argument("--real-disk", help="keep the real disk in this file and use it again when it already has "
                        "--size bytes (default: made afresh in a temporary folder)")
    parser.add_argument("--verify", action="store_true", help="compare the SHA-256 of what was read with the disk's")
    args = parser.parse_args()
    if args.repeat < 1 or args.pairs < 1:
        raise SystemExit("--repeat and --pairs are at least 1")
    place = Placement(args.cpus)

    quenlox = os.path.join(args.build, "quenlox")
    test_host = os.path.join(args.build, "tests", "test_host")
    receive_floor = os.path.join(args.build, "bench", "receive_floor")
    decode_floor = os.path.join(args.build, "bench", "decode_floor")
    size = size_value(args.size)
    base = size // BASE_FRACTION // MIB * MIB
    request = size_value(args.request_size)
    one_byte_read = size_value(args.one_byte_read)
    depths = [int(d) for d in args.depths.split(",")]
    if one_byte_read > 32 * MIB:
        raise SystemExit("--one-byte-read is at most 32M")
    if base == 0 or base % 512 != 0:
        raise SystemExit("--size must be at least 8 MiB")
    disks, compressions = args.disks.split(","), args.compressions.split(",")
    unknown = [name for name in disks if name not in DISK_COMPRESSIONS] + \
              [name for name in compressions if name not in DISK_COMPRESSIONS["random"]]
    if unknown:
        raise SystemExit(f"unknown disk or compression: {', '.join(unknown)}")
    plan = {disk: [kind for kind in kinds if kind in compressions] for disk, kinds in DISK_COMPRESSIONS.items()
            if disk in disks}
    plan = {disk: kinds for disk, kinds in plan.items() if kinds}

    print(f"disks of {size} bytes ({size / GIB:.2f} GiB), requests of {request} bytes, {args.in_flight} in flight, "
          f"nfcssl; costs are marginal: from the first {base} bytes on")
    print(place.describe())
    if "none" in plan.get("random", []):
        print(f"none rows: {args.pairs} pairs of a bare TLS receiver's run and quenlox's, each giving a ratio; the "
              f"median ratio counts")

    header = (f"{'disk':<6} {'compression':<11} {'depth':>5} {'MiB/s':>7} {'CPU s/GiB':>9} {'s/GiB wire':>10} "
              f"{'host s/GiB':>10} {'wire/data':>9} {'peak RSS MiB':>12}  target")
    missed = []
    none_served = {}
    with Scratch() as scratch:
        host_args = {"random": ["--disk-size", str(size)]}
        if "real" in plan:
            real_path = args.real_disk or scratch.file("real.img")
            if not os.path.isfile(real_path) or os.path.getsize(real_path) != size:
                write_real_disk(real_path, size)
            host_args["real"] = ["--disk-file", real_path]
        decode = {disk: place.floor_figures(decode_floor, host_args[disk])[0] for disk, kinds in plan.items()
                  if "zlib" in kinds}
        if decode:
            unit = " CPU s per GiB decoded"
            figures = [f"{cpu:.3f}{unit if n == 0 else ''} on the {disk} disk" for n, (disk, cpu) in
                       enumerate(decode.items())]
            print(f"libdeflate decoding the zlib chunks: {', '.join(figures)}")
        expected = {}
        if args.verify:
            if "random" in plan:
                digest = subprocess.run([test_host, "--disk-size", str(size), "--digest"], capture_output=True,
                                        text=True, check=True).stdout.split()[0]
                expected["random"] = digest.split("=")[1]
            if "real" in plan:
                with open(real_path, "rb") as file:
                    expected["real"] = hashlib.file_digest(file, "sha256").hexdigest()
        print(header)
        for disk, compressions in plan.items():
            with place.starting_host():
                host = TestHost(test_host, host_args[disk] + ["--transport", "nfcssl"])
            with host:
                for compression in compressions:
                    for depth in depths:
                        options = ["--compression", compression, "--depth", str(depth)]
                        shorts, wholes, floors = [], [], []
                        row = f"{disk} {compression} depth {depth}"
                        for _ in range(args.pairs if compression == "none" else args.repeat):
                            if compression == "none":
                                floors.append(place.floor_figures(receive_floor, ["--size", str(size - base),
                                                                                  "--depth", str(depth)],
                                                                  threads=True))
                                wholes.append(Measured(f"{row}, whole disk", scratch, quenlox, host, size, size,
                                                       options, request, args.in_flight, args.verify, place.quenlox,
                                                       steady_from=base))
                                continue
                            shorts.append(Measured(f"{row}, first {base} bytes", scratch, quenlox, host, size, base,
                                                   options, request, args.in_flight, cpu=place.quenlox))
                            wholes.append(Measured(f"{row}, whole disk", scratch, quenlox, host, size, size, options,
                                                   request, args.in_flight, args.verify, cpu=place.quenlox))
                        rss_mib = max(run.rss_mib for run in wholes)
                        digest = wholes[-1].digest
                        rss_limit = depth * 33 + 64
                        checks = [(f"RSS < {rss_limit}", rss_mib < rss_limit)]
                        if compression == "none":
                            pairs = [Pair(whole, floor) for whole, floor in zip(wholes, floors)]
                            pairs.sort(key=lambda pair: pair.ratio)
                            middle = pairs[(len(pairs) - 1) // 2]  # the row's other columns are its pair's
                            whole = middle.whole
                            ratio = statistics.median(pair.ratio for pair in pairs)
                            served = statistics.median(pair.served for pair in pairs)
                            received = statistics.median(pair.received for pair in pairs)
                            none_served[depth] = served
                            floor_user = statistics.median(pair.floor_user for pair in pairs)
                            floor_system = statistics.median(pair.floor_system for pair in pairs)
                            floor = statistics.median(pair.floor for pair in pairs)
                            checks.append((f"ratio {ratio:.3f} <= 1.15, median of {len(pairs)} pairs "
                                           f"({pairs[0].ratio:.3f} to {pairs[-1].ratio:.3f}); quenlox {received:.3f}, "
                                           f"receiver {floor:.3f} /GiB wire (user {floor_user:.3f}, sys "
                                           f"{floor_system:.3f})", ratio <= 1.15))
                        else:
                            short = min(shorts, key=lambda run: run.cpu)
                            whole = min(wholes, key=lambda run: run.cpu)
                            served = (whole.cpu - short.cpu) / ((whole.served - short.served) / GIB)
                            received = (whole.cpu - short.cpu) / ((whole.wire - short.wire) / GIB)
                            if depth not in none_served:
                                checks.append(("not checked: none did not run", True))
                            elif compression == "zlib":
                                limit = 1.2 * (none_served[depth] + decode[disk])
                                checks.append((f"{served:.3f} <= 1.2 x (none {none_served[depth]:.3f} + libdeflate "
                                               f"{decode[disk]:.3f}) = {limit:.3f}", served <= limit))
                            elif disk == "random":
                                checks.append((f"{served:.3f} <= none {none_served[depth]:.3f}",
                                               served <= none_served[depth]))
                            else:
                                checks.append((f"none {none_served[depth]:.3f}, not checked", True))
                        if args.verify:
                            checks.append(("bytes as on the disk", digest == expected[disk]))
                        failed = [text for text, held in checks if not held]
                        missed += [f"{disk} {compression} depth {depth}: {text}" for text in failed]
                        print(f"{disk:<6} {compression:<11} {depth:>5} {size / MIB / whole.elapsed:>7.1f} "
                              f"{served:>9.3f} {received:>10.3f} {whole.host_cpu / (size / GIB):>10.3f} "
                              f"{whole.wire / size:>9.3f} {rss_mib:>12.1f}  "
                              f"{'; '.join(text for text, _ in checks[1:])}{' MISSED' if failed else ''}",
                              flush=True)

                if disk == "random" and "none" in compressions:
                    # The client's request size drives how much a pending reply holds.
                    rss = []
                    for depth in depths:
                        run = Measured(f"peak RSS with 1 MiB requests, depth {depth}", scratch, quenlox, host,
                                       size, size, ["--compression", "none", "--depth", str(depth)], RSS_REQUEST,
                                       RSS_IN_FLIGHT, cpu=place.quenlox)
                        limit = depth * 33 + 64
                        if run.rss_mib >= limit:
                            missed.append(f"1 MiB requests depth {depth}: peak RSS {run.rss_mib:.1f} MiB")
                        rss.append(f"depth {depth}: {run.rss_mib:.1f} MiB (< {limit})")
                    print(f"peak RSS with 1 MiB requests, {RSS_IN_FLIGHT} in flight, none: {', '.join(rss)}",
                          flush=True)

        if one_byte_read > 0:
            with place.starting_host():
                host = TestHost(test_host, ["--chunk-bytes", "1", "--transport", "nfcssl"])
            with host:
                run = Measured("one host read in 1-byte chunks", scratch, quenlox, host, 64 * MIB, one_byte_read,
                               ["--compression", "none", "--depth", "1"], one_byte_read, 1, cpu=place.quenlox)
            print(f"one host read of {one_byte_read} bytes in 1-byte chunks: quenlox {run.cpu:.2f} CPU s, "
                  f"{run.elapsed:.2f} s", flush=True)

    for text in missed:
        print(f"missed: {text}")
    print("all targets hold" if not missed else f"{len(missed)} target(s) missed")
    return 1 if missed else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except RunFailed as failure:
        print(failure, end="", flush=True)
        sys.exit(1)
    except Failed as failure:  # the test host did not start
        print(f"failed: {failure}", flush=True)
        sys.exit(1)
