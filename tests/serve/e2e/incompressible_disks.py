#!/usr/bin/python3
"""Disks on which no chunk encoding saves anything, each read whole through quenlox serve under libnbd with every
compression and in every chunk mode of the test host. A host sends such a range raw (code 0), never a chunk that
the client must refuse, so every run ends with status 0, the bytes as on the disk and no more bytes on the wire
than on the disk.

  - sized words: each 1 MiB block begins with the little-endian word 1048576, its own size, and holds no zero
    sector: under skipz its raw bytes would be read as a skipz stream, and its skipz stream is longer than 1 MiB;
  - random: random bytes, whose zlib stream is longer than 1 MiB.

    incompressible_disks.py --quenlox Q --test-host T
"""

import random
import struct
import sys

import nbd

from e2e_common import MIB, Scratch, ServeRun, TestHost, arguments, check, run_cases, summary_count

BLOCKS = 3
SECTOR = 512


def sized_words():
    blocks = [struct.pack("<I", MIB) + random.Random(block).randbytes(MIB - 4) for block in range(BLOCKS)]
    data = b"".join(blocks)
    check(all(any(data[at:at + SECTOR]) for at in range(0, len(data), SECTOR)), "the disk has a zero sector")
    return data


DISKS = {"sized words": sized_words, "random": lambda: random.Random(BLOCKS).randbytes(BLOCKS * MIB)}
CHUNK_MODES = ["requested", "none", "zlib", "skipz", "mixed"]
COMPRESSIONS = ["none", "zlib", "skipz"]


def read_whole(run, length):
    """(the bytes read, or libnbd's error, quenlox's exit status, its standard error)."""
    handle = nbd.NBD()
    handle.connect_command(run.argv)
    try:
        data = handle.pread(length, 0)
        handle.shutdown()
    except nbd.Error as error:
        data = error
    del handle
    status, err, _ = run.result()
    return data, status, err


def main():
    args = arguments(__doc__)
    with Scratch() as scratch:
        images = {}
        for name, make in DISKS.items():
            images[name] = make()
            with open(scratch.file(name), "wb") as file:
                file.write(images[name])

        def case(disk, mode, compression):
            def run_one():
                image = images[disk]
                host_args = ["--disk-file", scratch.file(disk), "--chunks", mode]
                with TestHost(args.test_host, host_args, connections=1) as host:
                    run = ServeRun(scratch, args.quenlox, host, ["--compression", compression, "--verbose"])
                    data, status, err = read_whole(run, len(image))
                    check(status == 0, f"quenlox exited with {status}: {err}")
                    check(data == image, "the bytes differ from the disk")
                    wire = summary_count(err, "wire bytes")
                    check(wire == len(image), f"{wire} bytes on the wire for {len(image)} on the disk")
                    host.finish()
            return run_one

        failures = run_cases([(f"{disk} disk, chunks {mode}, --compression {compression}",
                               case(disk, mode, compression))
                              for disk in DISKS for mode in CHUNK_MODES for compression in COMPRESSIONS])
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
