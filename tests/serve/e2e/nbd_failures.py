#!/usr/bin/python3
"""quenlox serve under libnbd when a run does not end well: the client leaves in the middle of a read, the host fails
in the middle of a read, and the client aborts the negotiation.

    nbd_failures.py --quenlox Q --test-host T
"""

import errno
import sys
import time

import nbd

from e2e_common import (MIB, Scratch, ServeRun, TestHost, arguments, check, disk_image, run_cases, summary_served)

SIZE = 34 * MIB + 2560


def completed(handle, cookie):
    """True once done with data, False while in flight; the errno when the server answered with an error."""
    try:
        return handle.aio_command_completed(cookie)
    except nbd.Error as error:
        return error.errnum


def client_leaves_mid_read(args, scratch):
    """The client closes its socket while a 32 MiB reply is on its way: quenlox gives up the client, still closes
    the disk and ends the session, and fails."""
    with TestHost(args.test_host, ["--disk-size", str(SIZE)], connections=1) as host:
        run = ServeRun(scratch, args.quenlox, host, ["--depth", "16"])
        handle = nbd.NBD()
        handle.connect_command(run.argv)
        first = handle.aio_pread(nbd.Buffer(MIB), 0)
        handle.aio_pread(nbd.Buffer(32 * MIB), MIB)
        while completed(handle, first) is False:
            handle.poll(-1)
        del handle  # no NBD_CMD_DISC: the connection just ends
        status, err, _ = run.result()
        check(status == 1, f"quenlox exited with {status}")
        check(err == "quenlox: the nbd client left without disconnecting\n", f"standard error: {err!r}")
        host.finish()


def host_fails_mid_read(fault, message_start):
    """The host's sixth read fails: that read's request and the others pending get EIO, every read answered holds
    the disk's bytes, and quenlox fails with the data-plane error. (A reset may also take replies of earlier reads
    with it that the host had sent but quenlox had not received yet.)"""
    def case(args, scratch):
        image = disk_image(args.test_host, scratch, 8 * MIB)
        with TestHost(args.test_host, ["--disk-size", str(8 * MIB), "--fault", fault], connections=1) as host:
            run = ServeRun(scratch, args.quenlox, host, ["--depth", "16"])
            handle = nbd.NBD()
            handle.connect_command(run.argv)
            commands = []
            for block in range(8):
                buffer = nbd.Buffer(MIB)
                commands.append((block, buffer, handle.aio_pread(buffer, block * MIB)))
            outcome = {}
            deadline = time.monotonic() + 30
            while len(outcome) < len(commands):
                check(time.monotonic() < deadline, f"commands still open after {outcome}")
                if not handle.aio_is_dead():
                    handle.poll(1000)
                for block, buffer, cookie in commands:
                    if block not in outcome and (done := completed(handle, cookie)) is not False:
                        outcome[block] = done
                        if done is True:
                            check(buffer.to_bytearray() == image[block * MIB:(block + 1) * MIB],
                                  f"block {block} was answered with other bytes")
            del handle
            status, err, _ = run.result()
            check(status == 1, f"quenlox exited with {status}")
            check(err.startswith(message_start) and err.count("\n") == 1, f"standard error: {err!r}")
            check(outcome.get(5) == errno.EIO, f"the failed read's request ended with {outcome.get(5)}")
            # Requests quenlox had not taken yet get no reply at all: the client sees the connection end.
            check(all(v is True or v in (errno.EIO, errno.ENOTCONN) for v in outcome.values()), f"outcomes {outcome}")
            check(not any(outcome[b] is True for b in range(5, 8)), f"outcomes {outcome}")
            host.finish()
    return case


def client_aborts_negotiation(args, scratch):
    """The client asks for the export's details, then aborts: a clean run without a summary."""
    with TestHost(args.test_host, ["--disk-size", str(SIZE)], connections=1) as host:
        run = ServeRun(scratch, args.quenlox, host, ["--verbose"])
        handle = nbd.NBD()
        handle.set_opt_mode(True)
        handle.connect_command(run.argv)
        handle.opt_info()
        check(handle.get_size() == SIZE, f"export size {handle.get_size()}")
        handle.opt_abort()
        del handle
        status, err, _ = run.result()
        check(status == 0, f"quenlox exited with {status}: {err}")
        check("nbd option 6: info\n" in err and "nbd option 2: acknowledged\n" in err, f"transcript: {err}")
        check(summary_served(err) is None, "a summary after an aborted negotiation")
        check("quenlox:" not in err, f"messages on standard error: {err}")
        host.finish()


def main():
    args = arguments(__doc__)
    cases = [
        ("client leaves in the middle of a read", client_leaves_mid_read),
        ("host answers a read with an error record",
         host_fails_mid_read("error-record,site=read,nth=5",
                             "quenlox: data plane: read 1048576 bytes at offset 5242880: the host reported error 5: "
                             "injected failure\n")),
        ("host resets the connection during a read",
         host_fails_mid_read("reset,site=read,nth=5", "quenlox: data plane: ")),
        ("host sends a damaged chunk", host_fails_mid_read("chunk-corrupt,site=read,nth=5", "quenlox: data plane: chunk: ")),
        ("client aborts the negotiation", client_aborts_negotiation),
    ]
    with Scratch() as scratch:
        failures = run_cases([(name, lambda case=case: case(args, scratch)) for name, case in cases])
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
