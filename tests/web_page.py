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
focus ring, and a page opened with the token in its URL works. A cover is
one block (its relays are no switches there) with a position slider worked
by keyboard and by a tap; interlocked relays carry a mark and their group in
their names; a disabled control of any kind has one look; a cover with both
relays on is a fault, not stopped, and a reason is said once. Screenshots go
to the directory given; the whole page at 360 and 1280 px in both colour
schemes with a broken interlock, a card unknown, a cover's fault and the line
down (interlock-, unknown-, fault-, down-WIDTH-SCHEME.png).

Without a browser it fails under CI and skips (77) by hand, saying so."""
import base64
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
                 "--disable-sync", f"--user-data-dir={profile}", "--window-size=1280,900",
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
                    'travel = "4s"\ndead_time = "100ms"\n'
                    # No travel time: no position, and a run found on lasts
                    # max_run, so that only its Stop ends it in the test.
                    '[[cover]]\nname = "Awning"\nup = "2/4"\ndown = "2/5"\n'
                    # Venetian slats, and a name for people apart from its id.
                    '[[cover]]\nid = "venetian"\nname = "Kitchen venetian"\nup = "1/7"\n'
                    'down = "1/8"\ntravel = "2s"\ntilt_time = "1s"\ndead_time = "100ms"\n')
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
    driver.set_window_size(1280, 900)


def card_json(base, card):
    return json.load(urllib.request.urlopen(f"{base}/api/cards/{card}"))


def cover_json(base, name):
    return json.load(urllib.request.urlopen(f"{base}/api/covers/{name}"))


SIZES = """
    const r = [...document.querySelectorAll('main button, main select, main input')]
        .filter(e => e.getClientRects().length).map(e => e.getBoundingClientRect());
    return {small: r.filter(b => b.width < 44 || b.height < 44).length,
            wide: document.documentElement.scrollWidth - document.documentElement.clientWidth,
            width: window.innerWidth};"""


def shots(driver, name):
    """The whole page at 360 and 1280 px, light and dark, as PNGs; at each
    width every control is a finger's size and nothing scrolls sideways."""
    for width in (360, 1280):
        driver.set_window_size(width, 900)
        until(driver, lambda: width - 40 < driver.execute_script("return window.innerWidth") <= width)
        sizes = driver.execute_script(SIZES)
        assert sizes["small"] == 0 and sizes["wide"] <= 0, (name, width, sizes)
        for scheme in ("light", "dark"):
            driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {
                "features": [{"name": "prefers-color-scheme", "value": scheme}]})
            assert driver.execute_script(
                f"return matchMedia('(prefers-color-scheme: {scheme})').matches")
            # As tall as the page, so that the picture holds all of it.
            # Measured again once no scrollbar narrows the page.
            for height in (600, None, None):
                driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
                    "width": width, "height": height or driver.execute_script(
                        "window.scrollTo(0, 0); return Math.ceil("
                        "document.body.getBoundingClientRect().bottom + window.scrollY) + 12"),
                    "deviceScaleFactor": 1, "mobile": False})
            shot = driver.execute_cdp_cmd("Page.captureScreenshot", {"format": "png"})
            driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
            with open(os.path.join(SHOTS, f"{name}-{width}-{scheme}.png"), "wb") as f:
                f.write(base64.b64decode(shot["data"]))
    driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": []})
    driver.set_window_size(1280, 900)


LOOKS = """
    return [...document.querySelectorAll('main button, main select, main input')].map(e => {
        const s = getComputedStyle(e);
        return [e.disabled, e.tagName + (e.dataset.cover || e.dataset.card || ''),
                s.borderTopStyle + ' ' + s.borderTopWidth + ' ' + s.borderTopColor + ' ' + s.cursor];
    });"""


def looks(driver):
    """Each control: disabled or not, what it is, and its frame and cursor."""
    return driver.execute_script(LOOKS)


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


def cover(driver, base, log):
    """A cover: open, stop and close, its state and position in words; its
    relays are not switches on the page."""
    block = driver.find_element(By.ID, "cover-Blind")
    state = block.find_element(By.CSS_SELECTOR, ".state")
    buttons = block.find_elements(By.CSS_SELECTOR, "button[data-cover]")
    assert [(b.get_attribute("data-cover"), b.get_attribute("data-action"), b.accessible_name)
            for b in buttons] == [("Blind", "open", "Open Blind"), ("Blind", "stop", "Stop Blind"),
                                  ("Blind", "close", "Close Blind")], buttons
    assert state.text == "Stopped", state.text
    for r in (4, 5, 6, 7):
        assert not driver.find_elements(By.CSS_SELECTOR, f'[data-card="2"][data-relay="{r}"]'), r
    covered = [p.text for p in driver.find_elements(By.CSS_SELECTOR, "#card-2 .covered")]
    assert covered == ["Relays 2/4 and 2/5 are driven as cover Awning.",
                       "Relays 2/6 and 2/7 are driven as cover Blind."], covered
    covered = driver.find_element(By.CSS_SELECTOR, "#card-1 .covered")
    assert covered.text == "Relays 1/7 and 1/8 are driven as cover Kitchen venetian.", covered.text
    assert covered.find_element(By.TAG_NAME, "a").get_attribute("href").endswith("#cover-venetian")
    offered = [o.get_attribute("value") for o in driver.find_elements(
        By.CSS_SELECTOR, "#card-2 select[data-pulse-relay-select] option")]
    assert offered == ["1", "2", "3", "8"], offered
    # A cover without a travel time has no position to set.
    assert not driver.find_elements(By.CSS_SELECTOR, "#cover-Awning input")
    relay = lambda r: card_json(base, 2)["relays"][r - 1]
    before = len(sets(log))
    buttons[0].click()
    until(driver, lambda: state.text.startswith("Opening"), 4)
    assert relay(6)
    until(driver, lambda: state.text == "Open", 8)
    assert not relay(6)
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
    position(driver, block, state)


def position(driver, block, state):
    """The position slider: a real range input with a name, in the Tab order
    after Close, moved by the keyboard and by a tap, sent once it rests."""
    pos = block.find_element(By.CSS_SELECTOR, 'input[data-cover-slider="position"]')
    assert pos.get_attribute("type") == "range" and pos.accessible_name == "Position of Blind", \
        pos.accessible_name
    assert driver.execute_script(
        "return arguments[0].labels[0].textContent", pos) == "Position"
    shown = int(state.text.split(", ")[1].split(" ")[0])
    assert pos.get_attribute("value") == str(shown), (pos.get_attribute("value"), state.text)
    assert pos.get_attribute("aria-valuetext") == f"{shown} % open"
    driver.execute_script("arguments[0].focus()",
                          block.find_element(By.CSS_SELECTOR, 'button[data-action="close"]'))
    ActionChains(driver).send_keys(Keys.TAB).perform()
    assert driver.switch_to.active_element == pos
    # The keyboard: End sends it to 100.
    sent = """window.sent = []; const real = window.fetch;
        window.fetch = (u, o) => { if (o && o.method === 'POST') window.sent.push(o.body);
                                   return real(u, o); };"""
    driver.execute_script(sent)
    ActionChains(driver).send_keys(Keys.END).perform()
    assert pos.get_attribute("aria-valuetext") == "100 % open"
    until(driver, lambda: state.text.startswith("Opening"), 4)
    until(driver, lambda: state.text == "Open", 8)
    assert driver.execute_script("return window.sent") == ['{"position":100}']
    # A tap at its quarter sends it about a quarter open.
    width = pos.size["width"]
    ActionChains(driver).move_to_element_with_offset(pos, -width // 4, 0).click().perform()
    until(driver, lambda: state.text.startswith("Closing"), 4)
    until(driver, lambda: state.text.startswith("Stopped, "), 8)
    at = int(state.text.split(", ")[1].split(" ")[0])
    assert 15 <= at <= 35 and pos.get_attribute("value") == str(at), (state.text,
                                                                       pos.get_attribute("value"))
    assert len(driver.execute_script("return window.sent")) == 2


def venetian(driver, base):
    """Slats: a tilt slider once the position is known, named by the cover's
    name for people; the page drives it by the cover's id."""
    block = driver.find_element(By.ID, "cover-venetian")
    assert block.find_element(By.TAG_NAME, "h2").text == "Kitchen venetian"
    tilt = block.find_element(By.CSS_SELECTOR, 'input[data-cover-slider="tilt"]')
    assert not tilt.is_displayed()
    state = block.find_element(By.CSS_SELECTOR, ".state")
    opener = block.find_element(By.CSS_SELECTOR, 'button[data-action="open"]')
    assert opener.accessible_name == "Open Kitchen venetian", opener.accessible_name
    opener.click()
    until(driver, lambda: state.text == "Open, slats 100 % open", 8)
    assert tilt.is_displayed() and tilt.accessible_name == "Tilt of Kitchen venetian", \
        tilt.accessible_name
    assert tilt.get_attribute("aria-valuetext") == "slats 100 % open"
    driver.execute_script("arguments[0].focus()", tilt)
    ActionChains(driver).send_keys(Keys.HOME).perform()
    until(driver, lambda: cover_json(base, "venetian")["tilt"] == 0, 8)
    until(driver, lambda: state.text.endswith(", slats 0 % open"), 4)
    assert tilt.get_attribute("value") == "0" and \
        tilt.get_attribute("aria-valuetext") == "slats 0 % open", tilt.get_attribute("value")
    # Refused: the service's reason, and the thumb back where the service says.
    driver.execute_script("""
        const real = window.fetch;
        window.fetch = (u, o) => o && o.method === 'POST'
            ? (window.fetch = real, Promise.resolve(new Response(
                '{"error":"refused for the test"}', {status: 409})))
            : real(u, o);""")
    ActionChains(driver).send_keys(Keys.END).perform()
    error = block.find_element(By.CSS_SELECTOR, ".error")
    until(driver, lambda: error.text == "refused for the test", 4)
    until(driver, lambda: tilt.get_attribute("value") == "0", 4)
    assert tilt.get_attribute("aria-valuetext") == "slats 0 % open"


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


def missing_card(driver):
    """Card 2 is not on the line: its covers' buttons are disabled with the
    disabled look and their reason says so; card 1's cover's are enabled."""
    seen = looks(driver)
    gone = [(d, look) for d, what, look in seen if what in ("BUTTONBlind", "BUTTONAwning")]
    here = [d for d, what, _ in seen if what == "BUTTONvenetian"]
    why = driver.find_element(By.CSS_SELECTOR, "#cover-Blind .why").text
    return (len(gone) == 6 and all(d and look.startswith("dashed") for d, look in gone)
            and len(here) == 3 and not any(here) and why == "card 2 is not on the line")


def run(driver, base, log, chain, link):
    driver.get(base + "/")
    until(driver, lambda: len(driver.find_elements(By.CSS_SELECTOR, "button[data-card][data-relay]")) == 10)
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
    # Interlocked relays carry a mark, and their group is in their name.
    assert switch(driver, 2, 1).accessible_name == "Card 2, Relay 1, interlock 1 with 2/2", \
        switch(driver, 2, 1).accessible_name
    assert switch(driver, 2, 2).accessible_name == "Card 2, Relay 2, interlock 1 with 2/1"
    marks = [m.text for m in driver.find_elements(By.CSS_SELECTOR, "[data-interlock]")]
    assert marks == ["\u26a0\ufe0e interlock 1 with 2/2", "\u26a0\ufe0e interlock 1 with 2/1"], marks
    # Up: every control enabled, none with the disabled look.
    assert all(not d and not look.startswith("dashed") for d, _, look in looks(driver)), \
        looks(driver)
    # No thumb at a position nobody knows.
    assert not driver.find_element(By.CSS_SELECTOR, "#cover-Blind input").is_displayed()
    hint = driver.find_element(By.CSS_SELECTOR, "#cover-Blind .hint")
    assert hint.text == "The position is not known: open or close it fully first.", hint.text
    shots(driver, "interlock")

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

    cover(driver, base, log)
    venetian(driver, base)

    # Nothing came from another origin.
    resources = driver.execute_script(
        "return performance.getEntriesByType('resource').map(e => e.name)")
    assert all(r.startswith(base) for r in resources), resources
    driver.save_screenshot(os.path.join(SHOTS, "page-normal.png"))
    # The whole page, as tall as it is, for the documentation.
    height = driver.execute_script("return document.documentElement.scrollHeight")
    driver.set_window_size(1024, min(height + 200, 4000))
    driver.save_screenshot(os.path.join(SHOTS, "page-whole.png"))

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
    until(driver, lambda: len(driver.find_elements(By.CSS_SELECTOR, "button[data-card][data-relay]")) == 10)
    pressed = switch(driver, 1, 4).get_attribute("aria-pressed")
    switch(driver, 1, 4).click()
    until(driver, lambda: switch(driver, 1, 4).get_attribute("aria-pressed") != pressed)

    # The chain again with card 1 alone: card 2 leaves the page; its covers
    # take no command and look it, and say why, while card 1's cover still
    # takes one.
    chain = restart(chain, log, link, "-n", "1", "-I", "0x10")
    until(driver, lambda: not driver.find_elements(By.ID, "card-2"), 10)
    until(driver, lambda: missing_card(driver), 10)

    # The chain again with one card, whose state cannot be read: card 2
    # stays off the page, card 1 says its state is unknown.
    chain = restart(chain, log, link, "-n", "1", "-I", "0x10", "-f", "silence", "-c", "2")
    until(driver, lambda: not driver.find_elements(By.ID, "card-2"), 10)
    note = driver.find_element(By.CSS_SELECTOR, "#card-1 .note")
    until(driver, lambda: "State unknown" in note.text, 5)
    assert switch(driver, 1, 1).get_attribute("aria-pressed") == "mixed"
    assert switch(driver, 1, 1).text.endswith("unknown"), switch(driver, 1, 1).text
    driver.save_screenshot(os.path.join(SHOTS, "page-unknown.png"))
    # Card 2 back, but its state cannot be read: the cover says why, in the
    # line's words and once.
    chain = restart(chain, log, link, "-n", "2", "-I", "0x10", "-f", "silence", "-c", "2",
                    "-C", "2")
    until(driver, lambda: driver.find_elements(By.ID, "card-2"), 10)
    until(driver, lambda: all(b.is_enabled() for b in driver.find_elements(
        By.CSS_SELECTOR, "#cover-Blind button")), 10)
    why = driver.find_element(By.CSS_SELECTOR, "#cover-Blind .why")
    until(driver, lambda: why.text.startswith("card 2: no answer within "), 10)
    assert why.text.count("card 2") == 1, why.text
    assert driver.find_element(By.CSS_SELECTOR, "#cover-Blind .state").text.endswith(
        "(last known)")
    note = driver.find_element(By.CSS_SELECTOR, "#card-2 .note")
    assert note.text.startswith("State unknown: card 2: no answer within "), note.text
    assert note.text.count("card 2") == 1, note.text
    until(driver, lambda: last(driver, 1, 1).text.startswith("Last read from the card at "))
    shots(driver, "unknown")

    # Awning's up and down relays found on together: a fault, not a stop;
    # its Stop turns both off (long before its run's bound would).
    chain = restart(chain, log, link, "-n", "2", "-I", "0x10", "-R", "0x01,0x18")
    awning = driver.find_element(By.CSS_SELECTOR, "#cover-Awning .state")
    until(driver, lambda: awning.text == "Fault: relays 2/4 and 2/5 are on together", 10)
    assert driver.find_element(By.CSS_SELECTOR, "#cover-Awning .hint").text == \
        "Stop turns both off."
    assert cover_json(base, "Awning")["state"] == "fault"
    # The cover says it; the card does not say it again.
    note = driver.find_element(By.CSS_SELECTOR, "#card-2 .note")
    assert note.text == "", note.text
    shots(driver, "fault")
    driver.find_element(By.CSS_SELECTOR, '#cover-Awning button[data-action="stop"]').click()
    until(driver, lambda: awning.text == "Stopped", 10)
    relays = card_json(base, 2)["relays"]
    assert not relays[3] and not relays[4], relays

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
    # Down: every control disabled, all with one look; the covers say
    # "last known" and leave the reason to the banner.
    seen = looks(driver)
    assert all(d for d, _, _ in seen) and len({look for _, _, look in seen}) == 1, seen
    assert {"BUTTONBlind", "BUTTON1", "SELECT", "INPUT"} <= {w for _, w, _ in seen}, seen
    for name in ("Blind", "Awning"):
        block = driver.find_element(By.ID, "cover-" + name)
        assert block.find_element(By.CSS_SELECTOR, ".state").text.endswith("(last known)")
        assert block.find_element(By.CSS_SELECTOR, ".why").text == ""
    shots(driver, "down")
    # A page opened while the line is down says why too.
    driver.refresh()
    alert = driver.find_element(By.CSS_SELECTOR, '[role="alert"]')
    until(driver, lambda: alert.text.startswith(
        "The line is down: " + json.load(urllib.request.urlopen(base + "/api/cards"))["reason"]
        + ". "), 10)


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
