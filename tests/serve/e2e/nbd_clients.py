#!/usr/bin/python3
"""Reads the test host's whole disk through quenlox serve with an NBD client nobody here wrote (libnbd's Python
binding, or qemu-img through socat), for one host dialect and transport and every compression at depth 1 and 16,
and checks the bytes against the disk image, the exit status, standard error and the served-byte count.

    nbd_clients.py --quenlox Q --test-host T --client libnbd|qemu-img --dialect record|legacy --transport nfcssl|nfc
"""

import os
import subprocess
import sys
import time

import nbd

from e2e_common import (MIB, Failed, Scratch, ServeRun, TestHost, arguments, check, disk_image, run_cases,
                        summary_served)

# Big enough for libnbd's 32 MiB request at an unaligned offset; qemu-img makes do with a few MiB. Both end in a
# tail that is not a whole block.
SIZES = {"libnbd": 34 * MIB + 2560, "qemu-img": 6 * MIB + 2560}
IN_FLIGHT = 8


def request_plan(size):
    """(offset, length) pieces that cover the disk once: aligned and unaligned starts and lengths, one 32 MiB
    request, then a few reads again across block boundaries and at the very end."""
    plan = [(0, 4096), (4096, 70001), (74097, 32 * MIB)]
    lengths = [MIB - (74097 + 32 * MIB) % MIB, MIB, 1, 511, 65536, 3 * MIB + 7, 512, MIB]
    offset = plan[-1][0] + plan[-1][1]
    turn = 0
    while offset < size:
        length = min(lengths[turn % len(lengths)], size - offset)
        plan.append((offset, length))
        offset += length
        turn += 1
    plan += [(MIB - 100, 200), (size - 1, 1), (size - 3000, 3000), (5 * MIB, 2 * MIB)]
    return plan


def read_with_libnbd(run, image):
    """Reads the plan with up to IN_FLIGHT commands in flight; returns the bytes served."""
    handle = nbd.NBD()
    # Unaligned requests must reach the server rather than be refused by the client library.
    handle.set_strict_mode(handle.get_strict_mode() & ~nbd.STRICT_ALIGN)
    handle.connect_command(run.argv)
    check(handle.get_size() == len(image), f"export size {handle.get_size()}, disk {len(image)}")
    check(handle.is_read_only(), "the export is not read-only")
    assembled = bytearray(len(image))
    pending = []
    served = 0

    def collect():
        for entry in list(pending):
            cookie, buffer, offset, length = entry
            if handle.aio_command_completed(cookie):
                pending.remove(entry)
                data = buffer.to_bytearray()
                check(data == image[offset:offset + length], f"read of {length} bytes at {offset} differs")
                assembled[offset:offset + length] = data

    for offset, length in request_plan(len(image)):
        while handle.aio_in_flight() >= IN_FLIGHT:
            handle.poll(-1)
            collect()
        buffer = nbd.Buffer(length)
        pending.append((handle.aio_pread(buffer, offset), buffer, offset, length))
        served += length
    while pending:
        handle.poll(-1)
        collect()
    check(assembled == image, "the assembled disk differs from the image")
    handle.shutdown()
    del handle  # closes the connection and waits for the server command
    return served


def read_with_qemu_img(run, image, scratch):
    """qemu-img convert from a Unix socket that socat hands to quenlox serve; returns the bytes served."""
    socket_path = scratch.file(f"nbd{ServeRun.counter}.sock")
    out_path = scratch.file(f"out{ServeRun.counter}.img")
    # socat ends half a second after the client's EOF by default and takes its child with it; quenlox needs longer
    # than that to close the disk, end the session and log out when the machine is busy.
    socat = subprocess.Popen(["socat", "-t", "30", f"UNIX-LISTEN:{socket_path}", "EXEC:" + " ".join(run.argv)])
    try:
        deadline = time.monotonic() + 10
        while not os.path.exists(socket_path):
            check(time.monotonic() < deadline and socat.poll() is None, "socat does not listen")
            time.sleep(0.01)
        convert = subprocess.run(["qemu-img", "convert", "-m", "4", "-f", "raw", "-O", "raw",
                                  f"nbd+unix:///?socket={socket_path}", out_path],
                                 capture_output=True, text=True, timeout=120)
        check(convert.returncode == 0, f"qemu-img convert: {convert.stderr.strip()}")
        socat.wait(timeout=30)
    finally:
        if socat.poll() is None:
            socat.kill()
            socat.wait()
    with open(out_path, "rb") as file:
        check(file.read() == image, "the converted image differs from the disk")
    os.unlink(out_path)
    return None  # qemu-img reads what it likes; only the bytes are compared


def main():
    args = arguments(__doc__, lambda parser: (
        parser.add_argument("--client", choices=["libnbd", "qemu-img"], required=True),
        parser.add_argument("--dialect", choices=["record", "legacy"], required=True),
        parser.add_argument("--transport", choices=["nfcssl", "nfc"], required=True)))
    combinations = [(compression, depth) for compression in ("none", "zlib", "skipz") for depth in (1, 16)]
    size = SIZES[args.client]
    host_args = ["--dialect", args.dialect, "--transport", args.transport, "--disk-size", str(size)]
    if args.dialect == "record":
        # Several chunks per read, sent out of order across the reads in flight.
        host_args += ["--chunks-per-read", "3", "--interleave", "4", "--gather-wait-ms", "0"]

    with Scratch() as scratch, TestHost(args.test_host, host_args, connections=len(combinations)) as host:
        image = disk_image(args.test_host, scratch, size)

        def case(compression, depth):
            def run_one():
                options = ["--compression", compression, "--depth", str(depth), "--transport", args.transport,
                           "--verbose"]
                run = ServeRun(scratch, args.quenlox, host, options)
                if args.client == "libnbd":
                    served = read_with_libnbd(run, image)
                else:
                    served = read_with_qemu_img(run, image, scratch)
                status, err, _ = run.result()
                check(status == 0, f"quenlox exited with {status}: {err}")
                lines = err.splitlines()
                if args.transport == "nfc":
                    check(lines[0].startswith("quenlox: warning: --transport nfc"), "no clear-text warning first")
                    lines = lines[1:]
                check(not any(line.startswith("quenlox:") for line in lines), f"messages on standard error: {err}")
                reported = summary_served(err)
                check(reported is not None, "no summary line")
                if served is not None:
                    check(reported == served, f"summary says {reported} bytes served, the client read {served}")
            return run_one

        cases = [(f"{args.client} {args.dialect} {args.transport} {compression} depth {depth}",
                  case(compression, depth)) for compression, depth in combinations]
        failures = run_cases(cases)
        # A host left waiting for runs that failed early is only stopped.
        if not failures:
            failures = run_cases([("test host saw no breach", host.finish)])
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
