#!/usr/bin/python3
"""The web page of moveltad in a real headless Chromium, against the daemon
and the virtual chain: cards and names, a click that switches, a change
through the API without reload, a pulse that comes back, a cover opened,
closed and stopped with its state and position in words, the line's loss,
nothing from another origin, and a 360 px wide phone. A page of another
origin tries to switch (a text/plain form, no-cors fetches) and a page on a
name that resolves here tries to read: neither gets through. For people:
a switch under way shows it and takes no second tap, a card gone from the
line leaves the page, unknown and last-known states say so in words, every
control is 44 px at least, a card is one Tab stop for its switches, names
say card and relay, contrast is 4.5:1 in both colour schemes with a clear
focus ring, and a page opened with the token in its URL works. Screenshots of the
normal and the offline page go to the directory given.

Without a browser it fails under CI and skips (77) by hand, saying so."""
import http.server
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

DAEMON, SIM, SHOTS = sys.argv[1], sys.argv[2], sys.argv[3]


def unavailable(why):
    if os.environ.get("CI"):
        print(f"web page test: {why}; CI must have a browser", file=sys.stderr)
        sys.exit(1)
    print(f"web page test skipped: {why}", file=sys.stderr)
    sys.exit(77)


try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select, WebDriverWait
except ImportError:
    unavailable("python3-selenium is not installed")
CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
DRIVER = shutil.which("chromedriver")
if not CHROMIUM or not DRIVER:
    unavailable("chromium and chromium-driver are not installed")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def frames(log):
    with open(log) as f:
        return f.read().split("\n")[:-1]


def browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", f"--user-data-dir={profile}", "--window-size=1024,900",
                 # A name of another site that resolves to this machine, as
                 # after a DNS rebinding.
                 "--host-resolver-rules=MAP evil.example 127.0.0.1"]:
        options.add_argument(flag)
    # Chromium refuses to start as root inside its sandbox.
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    return webdriver.Chrome(service=Service(DRIVER), options=options)


def main():
    os.makedirs(SHOTS, exist_ok=True)
    with tempfile.TemporaryDirectory() as scratch:
        link = os.path.join(scratch, "relays")
        log = os.path.join(scratch, "frames.log")
        config = os.path.join(scratch, "moveltad.toml")
        with open(config, "w") as f:
            f.write('[[relay]]\ncard = 1\nrelay = 3\nname = "pump"\n'
                    '[[interlock]]\nrelays = ["2/1", "2/2"]\n'
                    '[[cover]]\nname = "Blind"\nup = "2/6"\ndown = "2/7"\n'
                    'travel = "4s"\ndead_time = "100ms"\n')
        # Card 2 starts with both relays of its interlock on.
        chain = subprocess.Popen([SIM, "--log", log, "--link", link, "-n", "2", "-I", "0x10",
                                  "-R", "0,3"],
                                 stdout=subprocess.PIPE, text=True)
        chain.stdout.readline()
        port = free_port()
        base = f"http://127.0.0.1:{port}"
        daemon = subprocess.Popen([DAEMON, "-d", link, "--listen", f"127.0.0.1:{port}",
                                   "--config", config, "--poll", "200ms"])
        driver = None
        try:
            for _ in range(500):
                try:
                    if urllib.request.urlopen(base + "/healthz", timeout=1).status == 200:
                        break
                except OSError:
                    time.sleep(0.01)
            driver = browser(os.path.join(scratch, "profile"))
            CHAINS.append(chain)
            run(driver, base, log, chain, link)
            with_token(driver, scratch)
        finally:
            if driver is not None:
                driver.quit()
            daemon.terminate()
            daemon.wait(timeout=10)
            for c in CHAINS:
                if c.poll() is None:
                    c.terminate()
                    c.wait(timeout=5)


def switch(driver, card, relay):
    return driver.find_element(By.CSS_SELECTOR, f'button[data-card="{card}"][data-relay="{relay}"]')


def last(driver, card, relay):
    return driver.find_element(By.CSS_SELECTOR, f'.last[data-last-card="{card}"][data-last-relay="{relay}"]')


def until(driver, what, seconds=5):
    WebDriverWait(driver, seconds, poll_frequency=0.05).until(lambda d: what())


ATTACK = """<!doctype html><title>attack</title>
<iframe name="sink"></iframe>
<form id="f" method="POST" enctype="text/plain" target="sink" action="{target}/api/cards/1/relays/5">
<input name='{{"state":"on","x":"' value='"}}'></form>
<script>
const loaded = new Promise(r => document.querySelector("iframe").onload = r);
document.getElementById("f").submit();
const body = '{{"state":"on"}}';
Promise.all([
  loaded,
  fetch("{target}/api/cards/1/relays/6", {{method: "POST", mode: "no-cors", body}}).catch(() => 0),
  fetch("{target}/api/cards/1/relays/7/value", {{method: "PUT", mode: "no-cors", body: "1"}}).catch(() => 0),
  fetch("{target}/api/cards/1", {{method: "POST", mode: "no-cors",
    headers: {{"Content-Type": "text/plain"}}, body: '{{"pattern":"11111111"}}'}}).catch(() => 0),
]).then(() => document.title = "done");
</script>"""


def attacker(target):
    """A page of another origin (another port), served from a thread."""
    page = ATTACK.format(target=target).encode()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.end_headers()
            self.wfile.write(page)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def sets(log):
    return [f for f in frames(log) if f.startswith("03 ")]


def attacks(driver, base, log):
    before = sets(log)
    server = attacker(base)
    try:
        driver.get(f"http://127.0.0.1:{server.server_address[1]}/")
        until(driver, lambda: driver.title == "done", 10)
    finally:
        server.shutdown()
    assert sets(log) == before, (before, sets(log))
    # A page on another name that resolves here reads nothing.
    port = base.rsplit(":", 1)[1]
    driver.get(f"http://evil.example:{port}/api/cards")
    assert "localhost" in driver.page_source and '"cards"' not in driver.page_source, \
        driver.page_source
    assert sets(log) == before


def people(driver):
    """Names, keyboard, sizes, contrast and focus, as people meet them."""
    names = [b.accessible_name for b in driver.find_elements(By.CSS_SELECTOR, "button.switch")]
    assert len(set(names)) == len(names), names
    assert switch(driver, 1, 3).accessible_name == "Card 1, pump", switch(driver, 1, 3).accessible_name
    assert all("ON" not in n and "off" not in n for n in names), names
    # A card is one stop for its switches, and three for its pulse.
    stops = driver.execute_script("""
        return [...document.querySelectorAll('#card-1 button, #card-1 select')]
            .filter(e => e.tabIndex >= 0).length""")
    assert stops == 4, stops
    switch(driver, 1, 1).click()
    ActionChains(driver).send_keys(Keys.ARROW_RIGHT).perform()
    assert driver.switch_to.active_element == switch(driver, 1, 2)
    ActionChains(driver).send_keys(Keys.TAB).perform()
    active = driver.switch_to.active_element
    assert active.get_attribute("data-pulse-relay-select") is not None, active.get_attribute("outerHTML")
    ring = driver.execute_script("""
        const s = getComputedStyle(document.activeElement);
        return [s.outlineStyle, parseFloat(s.outlineWidth)]""")
    assert ring[0] == "solid" and ring[1] >= 3, ring
    # Every pair of colours the page uses, in both schemes.
    contrast = """
        const css = getComputedStyle(document.documentElement);
        const rgb = v => { v = v.trim(); if (v === '#fff') v = '#ffffff';
            return [1, 3, 5].map(i => parseInt(v.substr(i, 2), 16) / 255)
                .map(c => c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4); };
        const lum = v => { const [r, g, b] = rgb(v); return 0.2126 * r + 0.7152 * g + 0.0722 * b; };
        const ratio = (a, b) => { const x = lum(a), y = lum(b);
            return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05); };
        const v = n => css.getPropertyValue(n);
        return {text: ratio(v('--text'), v('--bg')), off: ratio(v('--off'), v('--bg')),
                bad: ratio(v('--bad'), v('--bg')), on: ratio('#ffffff', v('--on')),
                alert: ratio('#ffffff', v('--alert-bg')), focus: ratio(v('--focus'), v('--bg')),
                bg: getComputedStyle(document.body).backgroundColor};"""
    for scheme in ("light", "dark"):
        driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {
            "features": [{"name": "prefers-color-scheme", "value": scheme}]})
        c = driver.execute_script(contrast)
        for key in ("text", "off", "bad", "on", "alert"):
            assert c[key] >= 4.5, (scheme, key, c)
        assert c["focus"] >= 3, (scheme, c)
        driver.save_screenshot(os.path.join(SHOTS, f"page-{scheme}.png"))
    driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": []})
    # A phone: every control big enough for a finger.
    driver.set_window_size(360, 800)
    until(driver, lambda: driver.execute_script("return window.innerWidth") <= 360)
    small = driver.execute_script("""
        return [...document.querySelectorAll('main button, main select')]
            .map(e => e.getBoundingClientRect())
            .filter(r => r.width < 44 || r.height < 44).length""")
    assert small == 0, small
    driver.set_window_size(1024, 900)


def pending(driver, log):
    """A tap shows that the switch is under way; a second tap meanwhile sends nothing."""
    # The switch's request is held until the test lets it go: however slow
    # the machine, the second tap comes while the first is under way.
    driver.execute_script("""
        const real = window.fetch;
        window.held = [];
        window.letGo = () => { window.fetch = real; window.held.forEach(r => r()); };
        window.fetch = (u, o) => o && o.method === 'POST'
            ? new Promise(r => window.held.push(r)).then(() => real(u, o)) : real(u, o);""")
    before = len(sets(log))
    sw = switch(driver, 1, 5)
    sw.click()
    assert sw.get_attribute("aria-busy") == "true"
    assert "…" in driver.execute_script(
        "return getComputedStyle(arguments[0].querySelector('.state'), '::after').content", sw)
    driver.save_screenshot(os.path.join(SHOTS, "page-pending.png"))
    sw.click()
    assert driver.execute_script("return window.held.length") == 1
    driver.execute_script("window.letGo()")
    until(driver, lambda: sw.get_attribute("aria-busy") is None and
          sw.get_attribute("aria-pressed") == "true", 5)
    assert len(sets(log)) == before + 1, sets(log)


def cover(driver, log):
    """A cover: open, stop and close, its state and position in words."""
    block = driver.find_element(By.ID, "cover-Blind")
    state = block.find_element(By.CSS_SELECTOR, ".state")
    buttons = block.find_elements(By.CSS_SELECTOR, "button[data-cover]")
    assert [(b.get_attribute("data-cover"), b.get_attribute("data-action"), b.accessible_name)
            for b in buttons] == [("Blind", "open", "Open Blind"), ("Blind", "stop", "Stop Blind"),
                                  ("Blind", "close", "Close Blind")], buttons
    assert state.text == "Stopped", state.text
    assert switch(driver, 2, 6).text.startswith("Blind up"), switch(driver, 2, 6).text
    before = len(sets(log))
    buttons[0].click()
    until(driver, lambda: state.text.startswith("Opening"), 4)
    assert switch(driver, 2, 6).get_attribute("aria-pressed") == "true"
    until(driver, lambda: state.text == "Open", 8)
    assert switch(driver, 2, 6).get_attribute("aria-pressed") == "false"
    buttons[2].click()
    until(driver, lambda: state.text.startswith("Closing"), 4)
    # The position moves on while it runs, then the stop holds it.
    until(driver, lambda: state.text.startswith("Closing, ") and
          state.text != "Closing, 100 % open", 4)
    buttons[1].click()
    until(driver, lambda: state.text.startswith("Stopped, "), 4)
    assert state.text.endswith(" % open") and state.text != "Stopped, 100 % open", state.text
    driver.save_screenshot(os.path.join(SHOTS, "page-cover.png"))
    # Up on, back off; down on, off by the stop.
    assert len(sets(log)) == before + 4, sets(log)[before:]


# Every chain started, so that each is stopped whatever fails.
CHAINS = []


def restart(chain, log, link, *args):
    chain.terminate()
    chain.wait(timeout=5)
    chain = subprocess.Popen([SIM, "--log", log, "--link", link, *args],
                             stdout=subprocess.PIPE, text=True)
    CHAINS.append(chain)
    chain.stdout.readline()
    return chain


def run(driver, base, log, chain, link):
    driver.get(base + "/")
    until(driver, lambda: len(driver.find_elements(By.CSS_SELECTOR, "button[data-card][data-relay]")) == 16)
    # Only the switches carry both attributes, each with its state.
    for b in driver.find_elements(By.CSS_SELECTOR, "[data-card][data-relay]"):
        assert b.tag_name == "button" and b.get_attribute("aria-pressed") in ("true", "false")
    assert switch(driver, 1, 3).text.startswith("pump"), switch(driver, 1, 3).text
    assert switch(driver, 1, 4).text.startswith("Relay 4"), switch(driver, 1, 4).text
    assert "Card 2 (INFO 0x10)" in driver.page_source
    # The broken interlock, in words, and nothing switched by itself.
    note = driver.find_element(By.ID, "card-2").find_element(By.CSS_SELECTOR, ".note")
    assert note.text == ("Interlock broken: relays 2/1 and 2/2 are on together. "
                         "Turn one of them off."), note.text
    assert not sets(log), sets(log)

    # A click switches the chain's relay, and the control shows what the card confirmed.
    switch(driver, 1, 1).click()
    until(driver, lambda: switch(driver, 1, 1).get_attribute("aria-pressed") == "true")
    assert "03 01 01 03" in frames(log), frames(log)
    assert switch(driver, 1, 1).text.endswith("ON"), switch(driver, 1, 1).text
    # Under it, when and by whom: this page.
    until(driver, lambda: "by this page from 127.0.0.1" in last(driver, 1, 1).text)

    # A change through the API appears without reload.
    request = urllib.request.Request(base + "/api/cards/2/relays/8/value", data=b"1", method="PUT")
    assert urllib.request.urlopen(request).read() == b"1"
    until(driver, lambda: switch(driver, 2, 8).get_attribute("aria-pressed") == "true", 5)
    until(driver, lambda: "by HTTP from 127.0.0.1" in last(driver, 2, 8).text)

    # A pulse, the card's secondary action: on for 2 s (long enough to be
    # seen on a loaded machine), counted down, then back off by itself.
    card = driver.find_element(By.ID, "card-1")
    Select(card.find_element(By.CSS_SELECTOR, "select[data-pulse-relay-select]")).select_by_value("2")
    Select(card.find_element(By.CSS_SELECTOR, "select[data-pulse-length]")).select_by_visible_text("2s")
    card.find_element(By.CSS_SELECTOR, "button[data-pulse-card]").click()
    box = switch(driver, 1, 2).find_element(By.XPATH, "..")
    until(driver, lambda: switch(driver, 1, 2).get_attribute("aria-pressed") == "true", 2)
    assert "back in" in box.text, box.text
    until(driver, lambda: switch(driver, 1, 2).get_attribute("aria-pressed") == "false", 5)
    until(driver, lambda: "by the end of a pulse" in last(driver, 1, 2).text)
    # A reload shows the same, from the history.
    driver.refresh()
    until(driver, lambda: "by the end of a pulse" in last(driver, 1, 2).text)
    assert "by this page" in last(driver, 1, 1).text, last(driver, 1, 1).text

    cover(driver, log)

    # Nothing came from another origin.
    resources = driver.execute_script(
        "return performance.getEntriesByType('resource').map(e => e.name)")
    assert all(r.startswith(base) for r in resources), resources
    driver.save_screenshot(os.path.join(SHOTS, "page-normal.png"))

    # A phone: 360 px wide, no sideways scrolling.
    driver.set_window_size(360, 800)
    until(driver, lambda: driver.execute_script("return window.innerWidth") <= 360)
    wide = driver.execute_script(
        "return [document.documentElement.scrollWidth, document.documentElement.clientWidth]")
    assert wide[0] <= wide[1], wide
    driver.save_screenshot(os.path.join(SHOTS, "page-phone.png"))
    driver.set_window_size(1024, 900)

    people(driver)
    pending(driver, log)

    # Other sites cannot switch; the page itself still can.
    attacks(driver, base, log)
    driver.get(base + "/")
    until(driver, lambda: len(driver.find_elements(By.CSS_SELECTOR, "button[data-card][data-relay]")) == 16)
    pressed = switch(driver, 1, 4).get_attribute("aria-pressed")
    switch(driver, 1, 4).click()
    until(driver, lambda: switch(driver, 1, 4).get_attribute("aria-pressed") != pressed)

    # The chain again with one card, whose state cannot be read: card 2
    # leaves the page, card 1 says its state is unknown.
    chain = restart(chain, log, link, "-n", "1", "-I", "0x10", "-f", "silence", "-c", "2")
    until(driver, lambda: not driver.find_elements(By.ID, "card-2"), 10)
    note = driver.find_element(By.CSS_SELECTOR, "#card-1 .note")
    until(driver, lambda: "State unknown" in note.text, 5)
    assert switch(driver, 1, 1).get_attribute("aria-pressed") == "mixed"
    assert switch(driver, 1, 1).text.endswith("unknown"), switch(driver, 1, 1).text
    driver.save_screenshot(os.path.join(SHOTS, "page-unknown.png"))
    chain = restart(chain, log, link, "-n", "1", "-I", "0x10", "-R", "0x01")
    until(driver, lambda: switch(driver, 1, 1).get_attribute("aria-pressed") == "true", 10)

    # The line lost: a banner with the reason, the states as last known,
    # the controls disabled.
    chain.terminate()
    chain.wait(timeout=5)
    alert = driver.find_element(By.CSS_SELECTOR, '[role="alert"]')
    until(driver, lambda: alert.is_displayed() and "down" in alert.text, 5)
    assert "last known" in alert.text, alert.text
    assert switch(driver, 1, 1).text.endswith("ON (last known)"), switch(driver, 1, 1).text
    assert not switch(driver, 1, 1).is_enabled()
    driver.save_screenshot(os.path.join(SHOTS, "page-offline.png"))


def with_token(driver, scratch):
    """A page opened as http://user:TOKEN@host/ works."""
    token = os.path.join(scratch, "token")
    with open(token, "w") as f:
        f.write("s3cret\n")
    os.chmod(token, 0o600)
    chain = subprocess.Popen([SIM], stdout=subprocess.PIPE, text=True)
    CHAINS.append(chain)
    device = chain.stdout.readline().strip()
    port = free_port()
    daemon = subprocess.Popen([DAEMON, "-d", device, "--listen", f"127.0.0.1:{port}",
                               "--token-file", token])
    try:
        for _ in range(500):
            try:
                urllib.request.urlopen(f"http://127.0.0.1:{port}/healthz", timeout=1)
                break
            except OSError:
                time.sleep(0.01)
        driver.get(f"http://user:s3cret@127.0.0.1:{port}/")
        until(driver, lambda: len(driver.find_elements(By.CSS_SELECTOR, "button.switch")) == 8, 10)
        switch(driver, 1, 1).click()
        until(driver, lambda: switch(driver, 1, 1).get_attribute("aria-pressed") == "true")
        driver.save_screenshot(os.path.join(SHOTS, "page-token.png"))
    finally:
        daemon.terminate()
        daemon.wait(timeout=10)
        chain.terminate()
        chain.wait(timeout=5)
    print("web page: cards, click, events, pulse, a cover, origin, other sites refused, 360 px, the "
          "offline banner, a pending switch, cards gone and unknown, names, keyboard, sizes, "
          "contrast and a token in the URL as expected")


if __name__ == "__main__":
    main()
