"""What the hostile suites share: the target process and its line protocol (commands on its
standard input; "READY", "STARTED" and "STATUS <json>" lines on its standard error), the measures
taken over an attack (the memory it added, the longest stall of the event loop) and the tally of
attacks with the summary line.
"""

import json
import os
import queue
import subprocess
import threading
import time

# Under AddressSanitizer freed memory is held back (256 MB by default) to catch late uses; a
# smaller hold keeps the memory bounds about the program, not about the checker.
if "ASAN_OPTIONS" in os.environ and "quarantine_size_mb" not in os.environ["ASAN_OPTIONS"]:
    os.environ["ASAN_OPTIONS"] += ":quarantine_size_mb=16"

MAX_GROWTH_KB = 100 * 1024
MAX_STALL_MS = 1000
PROTOCOL = ("READY", "STARTED", "STOPPED", "STATUS")


def private_folders(folder):
    """The environment that keeps the target's settings, caches and secrets in the folder."""
    return {**{variable: os.path.join(folder, variable.lower())
               for variable in ("XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME")},
            "MIRVANE_SECRETS": "memory"}


class Server:
    """A listening TCP socket whose connections are served each on a thread of its own by
    `serve(connection)`, which subclasses give; counts what `send` sent."""

    def __init__(self, listener):
        self.listener = listener
        self.port = listener.getsockname()[1]
        self.sent = 0
        self.stopped = False
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while not self.stopped:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(connection,), daemon=True).start()

    def send(self, connection, data):
        connection.sendall(data)
        self.sent += len(data)

    def close(self):
        self.stopped = True
        self.listener.close()


def read_head(connection, data=b""):
    """The data read on until it holds the end of a request head; None when the peer closes first."""
    while b"\r\n\r\n" not in data:
        chunk = connection.recv(4096)
        if not chunk:
            return None
        data += chunk
    return data


class Target:
    """A target program; its other lines on standard error go to `errors` (a file) when given."""

    def __init__(self, argv, env=None, stdout=subprocess.DEVNULL, errors=None, ready_timeout=60):
        self.errors = errors
        self.process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=stdout, stderr=subprocess.PIPE,
                                        env={**os.environ, **(env or {})})
        self.lines = queue.Queue()
        threading.Thread(target=self.read, daemon=True).start()
        self.ready = self.wait_for("READY", ready_timeout)

    def read(self):
        for raw in self.process.stderr:
            line = raw.decode(errors="replace").rstrip("\n")
            if line.split(" ", 1)[0] in PROTOCOL:
                self.lines.put(line)
            elif self.errors:
                self.errors.write(raw)

    def wait_for(self, prefix, timeout):
        """The rest of the next line of that prefix."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                line = self.lines.get(timeout=0.5)
            except queue.Empty:
                if self.process.poll() is not None:
                    raise RuntimeError(f"the target ended with status {self.process.returncode}")
                continue
            if line == prefix or line.startswith(prefix + " "):
                return line[len(prefix) + 1:]
        raise RuntimeError(f"no {prefix} line from the target")

    def command(self, line):
        self.process.stdin.write(line.encode() + b"\n")
        self.process.stdin.flush()

    def status(self):
        self.command("status")
        return json.loads(self.wait_for("STATUS", 10))

    def alive(self):
        if self.process.poll() is not None:
            return False
        try:
            self.status()
            return True
        except (RuntimeError, BrokenPipeError):
            return False

    def stop(self):
        if self.process.poll() is None:
            try:
                self.command("quit")
                self.process.wait(20)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.process.kill()
                self.process.wait()


class Watch:
    """The target over one attack: the memory it adds to what it held before, its longest stall."""

    def __init__(self, target):
        self.target = target
        self.before = target.status()["rss_kb"]
        self.grown = self.stall = self.stall_wall = self.stall_cpu = 0
        self.measured = True
        self.last = {}

    def sample(self):
        status = self.target.status()
        self.measured = self.measured and status["rss_kb"] > 0
        self.grown = max(self.grown, status["rss_kb"] - self.before)
        self.stall = max(self.stall, status["stall_ms"])
        self.stall_wall = max(self.stall_wall, status.get("stall_wall_ms", 0))
        self.stall_cpu = max(self.stall_cpu, status.get("stall_cpu_ms", 0))
        self.last = status
        return status

    def until(self, done, timeout, interval=0.25):
        """Samples until done(status) holds or the time is up; whether it held."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            if done(self.sample()):
                return True
            time.sleep(interval)
        return False

    def checks(self):
        return {"memory under 100 MB": self.measured and self.grown < MAX_GROWTH_KB,
                "the event loop never stalls a second": self.stall < MAX_STALL_MS}

    def turns(self):
        """The longest turn as checked (less the waits for a core), on the wall, and in processor time."""
        return f"longest turn {self.stall} ms (wall {self.stall_wall} ms, processor {self.stall_cpu} ms)"

    def summary(self):
        return f"{self.turns()}, {self.grown // 1024} MB added"


def check_stall_measure(target, tally):
    """The stall measure counts a turn that blocks in a system call (no processor time used) as it
    counts one that keeps the processor busy: a stall made on purpose of each kind is seen."""
    for kind in ("block", "spin"):
        target.status()  # the stall count starts again
        target.command(f"{kind} 300")
        status = target.status()
        tally.log(f"a turn made to {kind} 300 ms: stall {status['stall_ms']} ms (wall {status['stall_wall_ms']} ms, "
                  f"processor {status['stall_cpu_ms']} ms)")
        # The kernel counts the waits for a core coarsely (to some milliseconds a wait): a tenth to spare.
        tally.attack(f"a turn that {kind}s 300 ms hides from the stall measure", status["stall_ms"] >= 270)


class Tally:
    """The attacks tried, those that succeeded (what must hold did not) and the crashes."""

    def __init__(self, label, log, target=None):
        self.label, self.log, self.target = label, log, target
        self.tried = self.succeeded = self.crashed = 0

    def attack(self, name, held):
        self.tried += 1
        if not held:
            self.succeeded += 1
            self.log(f"ATTACK SUCCEEDED: {name}")
        return held

    def checks(self, name, checks):
        """One attack per check: "name: check"."""
        for check, held in checks.items():
            self.attack(f"{name}: {check}", held)

    def check_alive(self, after):
        if not self.target.alive():
            self.crashed += 1
            self.log(f"THE TARGET CRASHED after: {after}")
            return False
        return True

    def crash(self, error):
        self.crashed += 1
        self.log(f"THE TARGET CRASHED: {error}")

    def finish(self):
        """Prints the summary line; the exit status of the suite."""
        print(f"{self.label}: {self.tried} attacks tried, {self.succeeded} succeeded, {self.crashed} crashed",
              flush=True)
        return 1 if self.succeeded or self.crashed else 0
