#!/usr/bin/python3
"""Runs one command as a child on this process's standard input and output, so that an NBD client can start it as
its server command, and records how it ended.

    e2e_child.py RUN.json

RUN.json holds {"argv": [...], "env": {...}, "stderr": PATH, "report": PATH} and optionally "cpus": [N, ...] and
"pidfile": PATH. The child gets this process's environment with "env" on top (a null value removes a variable), its
standard error in the "stderr" file, and runs on the CPUs listed, when there is such a list; its process id is
written to "pidfile" once it has started. Once it
has ended, "report" receives {"status": exit status (128 + signal when killed), "user": CPU seconds, "system": CPU
seconds, "maxrss_kib": peak resident set, "minor_faults", "voluntary_switches", "involuntary_switches"}. This process exits with the child's status.
"""

import json
import os
import signal
import sys


def main():
    with open(sys.argv[1]) as file:
        run = json.load(file)
    env = dict(os.environ)
    for name, value in run.get("env", {}).items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    err = os.open(run["stderr"], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    pid = os.fork()
    if pid == 0:
        try:
            # Python ignores SIGPIPE and an exec would pass that on; the child decides for itself.
            signal.signal(signal.SIGPIPE, signal.SIG_DFL)
            os.dup2(err, 2)
            if run.get("cpus"):
                os.sched_setaffinity(0, run["cpus"])
            os.execve(run["argv"][0], run["argv"], env)
        finally:
            os._exit(127)
    os.close(err)
    if run.get("pidfile"):
        with open(run["pidfile"] + ".tmp", "w") as file:
            file.write(str(pid))
        os.replace(run["pidfile"] + ".tmp", run["pidfile"])
    while True:
        try:
            _, status, usage = os.wait4(pid, 0)
            break
        except InterruptedError:
            continue
    code = os.waitstatus_to_exitcode(status)
    code = 128 - code if code < 0 else code
    report = {"status": code, "user": usage.ru_utime, "system": usage.ru_stime, "maxrss_kib": usage.ru_maxrss,
              "minor_faults": usage.ru_minflt, "voluntary_switches": usage.ru_nvcsw,
              "involuntary_switches": usage.ru_nivcsw}
    tmp = run["report"] + ".tmp"
    with open(tmp, "w") as file:
        json.dump(report, file)
    os.replace(tmp, run["report"])
    sys.exit(code)


if __name__ == "__main__":
    main()
