#!/usr/bin/python3
"""What the README tells a new user to do, done as written: the Node-RED
flow imports (every broker, tab and wire it names is in it, every node has
a place), and the service starts on movelta-sim in the three commands and
serves its page (with a scratch link and port instead of /tmp/relays and
8731, and the browser's step replaced by fetching the page), and the
token recipe makes tokens that work with curl -u and inside a URL."""
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

README, DAEMON, SIM = sys.argv[1], sys.argv[2], sys.argv[3]


def block(text, after, kind):
    start = text.index(after)
    start = text.index(f"```{kind}\n", start) + len(f"```{kind}\n")
    return text[start:text.index("```", start)]


def node_red(text):
    flow = json.loads(block(text, "**Node-RED:**", "json"))
    ids = {n["id"]: n for n in flow}
    assert len(ids) == len(flow), "ids are unique"
    for n in flow:
        if "broker" in n and n["type"] != "mqtt-broker":
            assert ids.get(n["broker"], {}).get("type") == "mqtt-broker", n
        if "z" in n:
            assert ids.get(n["z"], {}).get("type") == "tab", n
        for out in n.get("wires", []):
            for target in out:
                assert target in ids, (n["id"], target)
        if n["type"] not in ("mqtt-broker", "tab"):
            assert isinstance(n.get("x"), int) and isinstance(n.get("y"), int), n
            assert "z" in n, n
        if n["type"] == "mqtt out":
            assert n["retain"] == "false", "commands are never retained"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def three_commands(text):
    lines = [l for l in block(text, "in three commands", "sh").splitlines() if l.strip()]
    assert len(lines) == 3, lines
    sim, daemon, browser = lines
    assert sim.startswith("movelta-sim ") and daemon.startswith("moveltad ") and \
        "8731" in browser, lines
    with tempfile.TemporaryDirectory() as scratch:
        link = os.path.join(scratch, "relays")
        port = free_port()
        sim_args = sim.replace("/tmp/relays", link).split()[1:]
        daemon_args = daemon.rstrip(" &").replace("/tmp/relays", link).split()[1:]
        # --background returns once the link is there.
        subprocess.run([SIM, *sim_args, "--pid-file", os.path.join(scratch, "pid")], check=True,
                       stdout=subprocess.DEVNULL, timeout=10)
        service = subprocess.Popen([DAEMON, *daemon_args, "--listen", f"127.0.0.1:{port}"],
                                   stderr=subprocess.DEVNULL)
        try:
            page = None
            for _ in range(500):
                try:
                    with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=1) as r:
                        page = r.read().decode()
                    cards = json.load(urllib.request.urlopen(
                        f"http://127.0.0.1:{port}/api/cards", timeout=1))
                    if cards["online"]:
                        break
                except OSError:
                    pass
                time.sleep(0.01)
            assert page and "<title>" in page, page
            assert cards["online"] and len(cards["cards"]) == 2, cards
        finally:
            service.terminate()
            service.wait(timeout=10)
            with open(os.path.join(scratch, "pid")) as f:
                os.kill(int(f.read()), signal.SIGTERM)


def blocks(text, kind):
    return re.findall(f"```{kind}\n(.*?)```", text, re.S)


def token_recipe(text):
    recipe = [l for b in blocks(text, "sh") for l in b.splitlines() if "/dev/urandom" in l]
    assert len(recipe) == 1, recipe
    uses = [l for b in blocks(text, "sh") for l in b.splitlines() if "$token" in l]
    assert any(l.startswith('curl -u "lab:$token" ') for l in uses), uses
    assert any(l.startswith('curl "http://lab:$token@') for l in uses), uses
    with tempfile.TemporaryDirectory() as scratch:
        path = os.path.join(scratch, "token")
        command = recipe[0].replace("/etc/credstore/moveltad", path)
        assert command != recipe[0], recipe
        # Enough tokens that one with a character a URL cannot hold would
        # be among them (plain base64 gives one in two or more).
        for _ in range(12):
            subprocess.run(["sh", "-c", command], check=True, timeout=10)
            with open(path) as f:
                token = f.read().strip()
            assert len(token) >= 32, token
            port = free_port()
            service = subprocess.Popen(
                [DAEMON, "-d", os.path.join(scratch, "none"), "--token-file", path,
                 "--listen", f"127.0.0.1:{port}"], stderr=subprocess.DEVNULL)
            try:
                base = f"127.0.0.1:{port}/api/cards"
                for _ in range(500):
                    if curl(f"http://{base}") == "401":
                        break
                    time.sleep(0.01)
                assert curl("-u", f"lab:{token}", f"http://{base}") == "200", token
                assert curl(f"http://lab:{token}@{base}") == "200", token
            finally:
                service.terminate()
                service.wait(timeout=10)


def curl(*args):
    """The HTTP status curl got, or its own error."""
    r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5",
                        *args], capture_output=True, text=True, timeout=10)
    return r.stdout if r.returncode == 0 else f"curl {r.returncode}"


def main():
    with open(README) as f:
        text = f.read()
    node_red(text)
    three_commands(text)
    token_recipe(text)
    print("README: the Node-RED flow, the three commands and the token recipe as written")


if __name__ == "__main__":
    main()
