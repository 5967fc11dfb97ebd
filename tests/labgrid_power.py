#!/usr/bin/python3
"""labgrid's ExternalPowerDriver switching a relay through Sindabor.bin,
against the virtual card chain, with the labgrid page's environment file (only
the program and the device are the test's): on, off, a cycle from off and
from on that ends on (labgrid's off, wait, on), and a failure that labgrid
must see. Exit status 77 (skipped) without labgrid."""
import os
import subprocess
import sys
import tempfile
import time

try:
    from labgrid import Environment
except ImportError:
    print("labgrid is not installed", file=sys.stderr)
    sys.exit(77)

# How labgrid reports a failed command differs between its versions.
FAILED = (subprocess.CalledProcessError,)
try:
    from labgrid.driver.exception import ExecutionError

    FAILED += (ExecutionError,)
except ImportError:
    pass

PROGRAM, SIM, PAGE = sys.argv[1], sys.argv[2], sys.argv[3]
GET = "02 01 00 03"


def main():
    with tempfile.TemporaryDirectory() as scratch:
        log = os.path.join(scratch, "frames.log")
        chain = subprocess.Popen([SIM, "--log", log], stdout=subprocess.PIPE, text=True)
        try:
            device = chain.stdout.readline().strip()
            run(scratch, device, log)
        finally:
            chain.terminate()
            chain.wait(timeout=5)


def readme_yaml():
    """The YAML block of the labgrid page's command templates."""
    with open(PAGE) as f:
        text = f.read()
    start = text.index("## Command templates: ExternalPowerDriver")
    start = text.index("```yaml\n", start) + len("```yaml\n")
    return text[start:text.index("```", start)]


def frames(log):
    with open(log) as f:
        return f.read().split("\n")[:-1]


def relay_3_on(device):
    out = subprocess.run([PROGRAM, "-d", device, "-r", "1", "-g"], capture_output=True,
                         text=True, check=True).stdout
    return "Relais 3 = ein" in out.splitlines()


def run(scratch, device, log):
    base = f"{PROGRAM} -d {device}"
    yaml = readme_yaml()
    assert "Sindabor.bin -d /dev/relaycards" in yaml, yaml
    config = os.path.join(scratch, "env.yaml")
    with open(config, "w") as f:
        f.write(yaml.replace("Sindabor.bin -d /dev/relaycards", base))
        f.write(f"""  absent:
    drivers:
      ExternalPowerDriver:
        cmd_on: '{base} -r 7 -f 31'
        cmd_off: '{base} -r 7 -f 30'
""")
    env = Environment(config)
    power = env.get_target("main").get_driver("PowerProtocol")

    power.on()
    assert relay_3_on(device), "on"
    power.off()
    assert not relay_3_on(device), "off"
    # labgrid's cycle: off, its delay, on; from off as from on, it ends on.
    for before in ("off", "on"):
        getattr(power, before)()
        count = len(frames(log))
        start = time.monotonic()
        power.cycle()
        took = time.monotonic() - start
        # Off (a status query and a set), then on: the cycle's own frames.
        assert frames(log)[count:] == [GET, "03 01 00 02", GET, "03 01 04 06"], \
            (before, frames(log)[count:])
        assert took >= power.delay, took
        assert relay_3_on(device), f"on after a cycle from {before}"

    # A card that is not there: labgrid must see the failure.
    absent = env.get_target("absent").get_driver("PowerProtocol")
    try:
        absent.on()
    except FAILED:
        pass
    else:
        raise AssertionError("a failed switch was taken for success")
    print("labgrid: on, off, cycle and a failure as expected")


if __name__ == "__main__":
    main()
