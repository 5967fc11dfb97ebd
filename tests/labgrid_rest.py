#!/usr/bin/python3
"""labgrid's NetworkPowerDriver, model rest, switching a relay through
moveltad against the virtual card chain: on, off and a cycle, each one set
frame on the line, with the environment file exactly as the labgrid page gives
it (only the address is the test's). Exit status 77 (skipped) without
labgrid."""
import os
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

try:
    from labgrid import Environment
except ImportError:
    print("labgrid is not installed", file=sys.stderr)
    sys.exit(77)

DAEMON, SIM, PAGE = sys.argv[1], sys.argv[2], sys.argv[3]


def readme_yaml():
    """The YAML block after 'labgrid, through the daemon' on the labgrid page."""
    with open(PAGE) as f:
        text = f.read()
    start = text.index("labgrid, through the daemon")
    start = text.index("```yaml\n", start) + len("```yaml\n")
    return text[start:text.index("```", start)]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def frames(log):
    with open(log) as f:
        return f.read().split("\n")[:-1]


def sets(log):
    return [f for f in frames(log) if f.startswith("03 ")]


def main():
    with tempfile.TemporaryDirectory() as scratch:
        log = os.path.join(scratch, "frames.log")
        chain = subprocess.Popen([SIM, "--log", log], stdout=subprocess.PIPE, text=True)
        port = free_port()
        daemon = None
        try:
            device = chain.stdout.readline().strip()
            daemon = subprocess.Popen([DAEMON, "-d", device, "--listen", f"127.0.0.1:{port}"])
            base = f"http://127.0.0.1:{port}"
            for _ in range(500):
                try:
                    if urllib.request.urlopen(base + "/healthz", timeout=1).status == 200:
                        break
                except OSError:
                    time.sleep(0.01)
            run(scratch, base, log)
        finally:
            if daemon is not None:
                daemon.terminate()
                assert daemon.wait(timeout=5) == 0, "the daemon's exit status"
            chain.terminate()
            chain.wait(timeout=5)


def run(scratch, base, log):
    config = os.path.join(scratch, "env.yaml")
    yaml = readme_yaml()
    assert "http://127.0.0.1:8731" in yaml, yaml
    with open(config, "w") as f:
        f.write(yaml.replace("http://127.0.0.1:8731", base))
    env = Environment(config)
    target = env.get_target("main")
    power = target.get_driver("NetworkPowerDriver")
    target.activate(power)

    power.on()
    assert power.get() is True, "on"
    power.off()
    assert power.get() is False, "off"
    power.cycle()
    assert power.get() is True, "on after the cycle"
    # One set frame each: the daemon knows the state (a read may come first
    # where the cycle's pause outlasted the trust in it).
    assert sets(log) == ["03 01 04 06", "03 01 00 02", "03 01 00 02", "03 01 04 06"], sets(log)
    print("labgrid rest: on, off and cycle as expected")


if __name__ == "__main__":
    main()
