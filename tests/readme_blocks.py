#!/usr/bin/python3
"""What the README and the pages in docs/ tell a user to do, done as
written: every relative link (and its #anchor) leads somewhere, and every
project file a page names in code is there, and every option of moveltad
and movelta-sim is on a page and in the man page; the Node-RED
flow imports (every broker, tab and wire it names is in it, every node has
a place); the service starts on movelta-sim in the three commands and
serves its page (with a scratch link and port instead of /tmp/relays and
8731, and the browser's step replaced by fetching the page); the token
recipe makes tokens that work with curl -u and inside a URL; the README
stays within 200 lines; and every sh
block marked runnable runs against the virtual chain (see run_block()), and
moveltad starts with every TOML block marked runnable (run_config())."""
import glob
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

README, DAEMON, SIM, PROGRAM = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
DOCS = os.path.join(os.path.dirname(os.path.abspath(README)), "docs")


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


def chains_left(scratch):
    """Chains a block started itself and did not end (it failed before its
    kill): the pid files under the scratch directory whose process is still
    a movelta-sim on a path in it."""
    left = []
    for name in os.listdir(scratch):
        if not name.endswith(".pid"):
            continue
        try:
            with open(os.path.join(scratch, name)) as f:
                pid = int(f.read())
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                args = f.read().split(b"\0")
        except (OSError, ValueError):
            continue
        if args and os.path.basename(args[0]) == b"movelta-sim" and \
                any(scratch.encode() in a for a in args):
            left.append(pid)
    return left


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


FENCE = re.compile(r"^```.*?^```", re.S | re.M)
LINK = re.compile(r"!?\[(?:[^\]`]|`[^`]*`)*\]\(([^)\s]+)\)")


def slug(heading):
    """The anchor GitHub gives a heading."""
    text = heading.strip().lower().replace("`", "")
    return re.sub(r"[^\w\- ]", "", text).replace(" ", "-")


def anchors(path):
    with open(path) as f:
        text = FENCE.sub("", f.read())
    seen, out = {}, set()
    for heading in re.findall(r"^#{1,6} (.*)$", text, re.M):
        s = slug(heading)
        n = seen.get(s, 0)
        seen[s] = n + 1
        out.add(s if n == 0 else f"{s}-{n}")
    return out


def links(pages):
    """Every relative link of every page leads to a file, and its #anchor
    to a heading there."""
    bad, count = [], 0
    for page in pages:
        with open(page) as f:
            text = re.sub(r"`[^`\n]*`", "", FENCE.sub("", f.read()))
        for target in LINK.findall(text):
            if re.match(r"[a-z]+:", target):
                continue
            count += 1
            path, _, anchor = target.partition("#")
            where = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
            if not os.path.exists(where):
                bad.append(f"{page}: {target}: no such file")
            elif anchor and anchor not in anchors(where):
                bad.append(f"{page}: {target}: no such heading in {where}")
    assert not bad, "\n".join(bad)
    return count


TREE = re.compile(r"`((?:src|tests|tools|scripts|packaging|bench|man|completion|docs)/[^`\s]*)`")


def tree_paths(pages):
    """A file of the project named in a page (`tests/labgrid_power.py`) is
    there."""
    root = os.path.dirname(DOCS)
    bad = []
    for page in pages:
        with open(page) as f:
            for path in TREE.findall(f.read()):
                if not glob.glob(os.path.join(root, path)):
                    bad.append(f"{page}: {path}: not in the tree")
    assert not bad, "\n".join(bad)


RUNNABLE = re.compile(r"^<!-- runnable(: service)? -->\n```sh\n(.*?)^```", re.S | re.M)


def wait_for(what, deadline_s=10):
    deadline = time.monotonic() + deadline_s
    while time.monotonic() < deadline:
        if what():
            return True
        time.sleep(0.01)
    return False


def cards_online(port):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/cards", timeout=1) as r:
            return json.load(r)["online"]
    except OSError:
        return False


def run_block(page, script, service):
    """One runnable block, as a bash script under -e and pipefail, in a
    scratch directory with this build's programs first on PATH. /tmp/ is
    the scratch directory, and /dev/ttyUSB0, /dev/relaycards and
    /tmp/relays are a chain of two cards (card 1 with relays 1 and 3 on)
    that the test starts, unless the block starts movelta-sim itself. With
    ': service', moveltad serves that chain and 8731 is its port. A block
    whose first line starts with '$ ' is a transcript: each '$ ' line runs,
    and the lines under it are what it must print."""
    with tempfile.TemporaryDirectory() as scratch:
        chain = os.path.join(scratch, "relays")
        port = free_port()
        text = re.sub(r"/dev/ttyUSB0|/dev/relaycards|/tmp/relays|/tmp/",
                      lambda m: chain if m[0] != "/tmp/" else scratch + "/", script)
        if service:
            text = re.sub(r"(localhost|127\.0\.0\.1):8731", f"127.0.0.1:{port}", text)
        env = dict(os.environ, PATH=os.pathsep.join(
            [os.path.dirname(os.path.abspath(p)) for p in (PROGRAM, SIM, DAEMON)] + [os.environ["PATH"]]))
        started = []
        try:
            if "movelta-sim" not in script:
                pid = os.path.join(scratch, "chain.pid")
                subprocess.run([SIM, "--background", "--cards", "2", "--relays", "0x05",
                                "--link", chain, "--pid-file", pid], check=True,
                               stdout=subprocess.DEVNULL, timeout=10)
                with open(pid) as f:
                    started.append(int(f.read()))
            if service:
                run = os.path.join(scratch, "run")
                os.mkdir(run, 0o700)
                daemon = subprocess.Popen(
                    [DAEMON, "-d", chain, "--listen", f"127.0.0.1:{port}"],
                    env=dict(env, RUNTIME_DIRECTORY=run), stderr=subprocess.DEVNULL)
                started.append(daemon.pid)
                assert wait_for(lambda: cards_online(port)), f"{page}: the service came not up"
            if text.startswith("$ "):
                transcript(page, script, text, env, scratch, chain)
            else:
                r = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", text], cwd=scratch,
                                   env=env, capture_output=True, text=True, timeout=60)
                # curl without -f ends 0 on an error status: the service's
                # errors are JSON with an "error" key.
                assert r.returncode == 0 and '{"error"' not in r.stdout, \
                    f"{page}: block ended {r.returncode}:\n{script}\n{r.stdout}{r.stderr}"
        finally:
            for pid in set(started + chains_left(scratch)):
                try:
                    os.kill(pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
            if service:
                daemon.wait(timeout=10)


def transcript(page, script, text, env, scratch, chain):
    commands = [l[2:] for l in text.splitlines() if l.startswith("$ ")]
    steps = []
    for line in script.splitlines():
        if line.startswith("$ "):
            steps.append((commands[len(steps)], []))
        elif line.strip():
            steps[-1][1].append(line)
    for command, expected in steps:
        r = subprocess.run(["bash", "-o", "pipefail", "-c", command], cwd=scratch, env=env,
                           capture_output=True, text=True, timeout=60)
        # The output names the chain as the page named it.
        shown = r.stdout
        for name in ("/dev/ttyUSB0", "/dev/relaycards", "/tmp/relays"):
            if name in script:
                shown = shown.replace(chain, name)
        assert r.returncode == 0 and shown.splitlines() == expected, \
            f"{page}: {command} ended {r.returncode}, printed:\n{shown}{r.stderr}\n" \
            f"instead of:\n" + "\n".join(expected)


def options(pages):
    """Every long option the service's and the chain's --help name is on a
    page and in the man page."""
    root = os.path.dirname(DOCS)
    text = ""
    for page in pages:
        with open(page) as f:
            text += f.read()
    bad = []
    for binary, man in ((DAEMON, "moveltad.8.in"), (SIM, "movelta-sim.1.in")):
        out = subprocess.run([binary, "--help"], capture_output=True, text=True, timeout=10)
        found = sorted(set(re.findall(r"--[a-z][a-z-]*", out.stdout + out.stderr)))
        assert found, f"{binary} --help names no option"
        with open(os.path.join(root, "man", man)) as f:
            page = f.read().replace("\\-", "-")
        for option in found:
            if not re.search(re.escape(option) + r"(?![a-z-])", text):
                bad.append(f"{option} of {os.path.basename(binary)}: on no page")
            if not re.search(re.escape(option) + r"(?![a-z-])", page):
                bad.append(f"{option} of {os.path.basename(binary)}: not in man/{man}")
    assert not bad, "\n".join(bad)


CONFIG = re.compile(r"^<!-- runnable: config -->\n```toml\n(.*?)^```", re.S | re.M)


def run_config(page, config):
    """A config block marked runnable: moveltad starts with it on a chain of
    two cards (the command line's -d wins over its device) and serves."""
    with tempfile.TemporaryDirectory() as scratch:
        chain = os.path.join(scratch, "relays")
        pid = os.path.join(scratch, "chain.pid")
        path = os.path.join(scratch, "movelta.toml")
        with open(path, "w") as f:
            f.write(config)
        subprocess.run([SIM, "--background", "--cards", "2", "--link", chain, "--pid-file", pid],
                       check=True, stdout=subprocess.DEVNULL, timeout=10)
        port = free_port()
        run = os.path.join(scratch, "run")
        os.mkdir(run, 0o700)
        daemon = subprocess.Popen(
            [DAEMON, "--config", path, "-d", chain, "--listen", f"127.0.0.1:{port}",
             "--state-dir", scratch], env=dict(os.environ, RUNTIME_DIRECTORY=run),
            stderr=subprocess.PIPE, text=True)
        try:
            up = wait_for(lambda: daemon.poll() is None and cards_online(port))
        finally:
            daemon.terminate()
            _, errors = daemon.communicate(timeout=10)
            with open(pid) as f:
                os.kill(int(f.read()), signal.SIGTERM)
        assert up, f"{page}: moveltad did not serve with\n{config}\n{errors}"


def runnable(pages):
    count = 0
    for page in pages:
        with open(page) as f:
            text = f.read()
        for service, script in RUNNABLE.findall(text):
            run_block(page, script, bool(service))
            count += 1
        for config in CONFIG.findall(text):
            run_config(page, config)
            count += 1
    assert count, "no runnable block found"
    return count


def main():
    pages = [README] + sorted(glob.glob(os.path.join(DOCS, "*.md")))
    texts = {}
    for page in pages:
        with open(page) as f:
            texts[os.path.basename(page)] = f.read()
    with open(README) as f:
        readme = f.read()
    # The README is the way in; the rest belongs on a page.
    assert readme.count("\n") <= 200, f"README.md has {readme.count(chr(10))} lines; move some to docs/"
    node_red(texts["mqtt.md"])
    three_commands(readme)
    token_recipe(texts["service.md"])
    n_links = links(pages)
    tree_paths(pages)
    options(pages)
    n_blocks = runnable(pages)
    print(f"README and docs: {n_links} links resolve, {n_blocks} runnable blocks ran, the "
          "Node-RED flow, the three commands and the token recipe as written")


if __name__ == "__main__":
    main()
