#!/usr/bin/python3
"""The web configuration site in a real browser.

Runs the real server program in its web-configuration role and headless
Chromium (through chromedriver), both inside the private network namespace
the test runs in (`unshare -rn`), with a private home. Every page of the site
loads without a browser error and is well-formed (xmllint as XML and as HTML,
html5lib with nothing but the legacy document type to say); the PIN is set,
entered and refused as a user does it; the site script reports failed
answers; and a page of another port of this computer that posts a form to the
site carries the session cookie yet is refused.

usage: browser_test.py <Tundo-UPnP program>
"""

import http.server
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

import html5lib
from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions
from selenium.webdriver.support.ui import WebDriverWait

SITE = "http://127.0.0.1:45537"
START_LINE = "Starting Tundo web interface at " + SITE
# The pages of the site that are XHTML documents.
PAGES = ["/PIN", "/authorize"]
EXPIRED = "This page has expired; reload it."


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def read_line(stream, seconds):
    ready, _, _ = select.select([stream], [], [], seconds)
    return stream.readline() if ready else ""


def start_browser(profile):
    options = Options()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--user-data-dir=" + profile):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def severe_entries(driver):
    return [entry for entry in driver.get_log("browser") if entry["level"] == "SEVERE"]


def fetch(path, cookies):
    """The status and bytes of a GET, with the browser's cookies."""
    request = urllib.request.Request(SITE + path)
    if cookies:
        request.add_header("Cookie", "; ".join(c["name"] + "=" + c["value"] for c in cookies))
    try:
        with urllib.request.urlopen(request, timeout=10) as response:
            return response.status, response.read()
    except urllib.error.HTTPError as error:
        return error.code, error.read()


def check_well_formed(path, document):
    for mode in (["--noout"], ["--html", "--noout"]):
        run = subprocess.run(["xmllint", "--nonet"] + mode + ["-"], input=document, capture_output=True)
        check(run.returncode == 0 and run.stdout == b"" and run.stderr == b"",
              "xmllint %s on %s: %s" % (" ".join(mode), path, run.stderr.decode(errors="replace")))
    parser = html5lib.HTMLParser(strict=False)
    parser.parse(document)
    errors = [error for error in parser.errors if error[1] != "unknown-doctype"]
    check(errors == [], "html5lib on %s: %s" % (path, errors))


def open_page(driver, path):
    """Opens a page as the user does and checks it and its source."""
    driver.get(SITE + path)
    check(driver.current_url == SITE + path, "%s led to %s" % (path, driver.current_url))
    severe = severe_entries(driver)
    check(severe == [], "browser errors on %s: %s" % (path, severe))
    status, document = fetch(path, driver.get_cookies())
    check(status == 200, "%s answered %d" % (path, status))
    check_well_formed(path, document)


def wait_for_text(driver, text):
    WebDriverWait(driver, 10).until(lambda d: text in d.find_element(By.TAG_NAME, "body").text)


def pin_record(home):
    with open(os.path.join(home, "data/Tonewright/Ferndex-r8/PIN.txt"), "rb") as f:
        return f.read().decode("utf-16")


def check_script(driver):
    """The site script keeps a refreshed text on a failed answer and shows a
    failed callback's answer in a problem box."""
    open_page(driver, "/PIN")
    driver.execute_script("var d = document.createElement('div'); d.id = 'probe'; d.innerText = 'kept';"
                          "document.body.appendChild(d); refreshStatus('probe', '/no-such-page');")
    time.sleep(0.5)
    check(driver.find_element(By.ID, "probe").text == "kept", "a failed refresh replaced the text")
    driver.execute_script("refreshStatus('probe', '/tundo.css');")
    WebDriverWait(driver, 10).until(lambda d: "font-family" in d.find_element(By.ID, "probe").text)
    # Without the page's token the site refuses the post, and says why.
    driver.execute_script("document.querySelector('meta[name=\"tundo-csrf\"]').remove();"
                          "sendCallback('/PIN', 'OldPIN', 'x');")
    WebDriverWait(driver, 10).until(lambda d: d.find_elements(By.ID, "tundoproblem"))
    check(EXPIRED in driver.find_element(By.ID, "tundoproblem").text, "the problem box lacks the answer")
    driver.get_log("browser")  # the refused requests were logged on purpose


def set_pin(driver, home):
    open_page(driver, "/PIN")
    driver.find_element(By.NAME, "NewPIN").send_keys("2468")
    driver.find_element(By.NAME, "NewPINAgain").send_keys("2468")
    driver.find_element(By.XPATH, "//button[text()='Set PIN']").click()
    wait_for_text(driver, "PIN code set successfully!")
    check(severe_entries(driver) == [], "browser errors after setting the PIN")
    check(pin_record(home).lstrip("\ufeff").startswith("pbkdf2-sha256$600000$"), "the PIN is not kept as a record")


def submit_pin(driver, pin):
    field = driver.find_element(By.NAME, "PIN")
    field.send_keys(pin)
    driver.find_element(By.XPATH, "//input[@type='submit']").click()
    WebDriverWait(driver, 10).until(expected_conditions.staleness_of(field))


def enter_pin(driver):
    driver.delete_all_cookies()
    driver.get(SITE + "/PIN")
    check(driver.current_url == SITE + "/authorize", "without a session /PIN led to " + driver.current_url)
    open_page(driver, "/authorize")

    # A wrong PIN shows the form again; one more within the wait that it set
    # is refused with the time left. Each wrong PIN doubles the wait, so a
    # slow machine meets the refusal a try or two later.
    backoff = None
    for attempt in range(6):
        submit_pin(driver, "1111")
        backoff = re.search(r"Too many wrong PINs, try again in (\d+) seconds\.",
                            driver.find_element(By.TAG_NAME, "body").text)
        check(attempt > 0 or backoff is None, "the first wrong PIN was refused unchecked")
        if backoff:
            break
    check(backoff is not None, "wrong PINs in a row were never refused")
    check(driver.get_cookies() == [], "a refused PIN opened a session")

    time.sleep(int(backoff.group(1)) + 0.2)
    submit_pin(driver, "2468")
    WebDriverWait(driver, 10).until(lambda d: d.current_url == SITE + "/")
    driver.get_log("browser")  # "/" is the status page, which this build does not hold yet
    open_page(driver, "/PIN")
    cookies = {c["name"]: c for c in driver.get_cookies()}
    session = cookies.get("TundoUPnP-PIN")
    check(session is not None and session["httpOnly"] and session.get("sameSite") == "Strict",
          "the session cookie: %s" % cookies)


class AttackPage(http.server.BaseHTTPRequestHandler):
    """A page of another port of this computer that posts to the site at once."""

    def do_GET(self):
        body = ("<!DOCTYPE html><html><body><form id='f' method='post' action='%s/PIN'>"
                "<input name='OldPIN' value='2468'/><input name='NewPIN' value=''/>"
                "<input name='NewPINAgain' value=''/></form>"
                "<script>document.getElementById('f').submit();</script></body></html>" % SITE).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def refuse_other_sites(driver, home):
    # Threads, so a connection the browser opens ahead and never uses does not
    # hold the server up.
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), AttackPage)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        driver.get("http://127.0.0.1:%d/" % server.server_address[1])
        WebDriverWait(driver, 10).until(lambda d: d.current_url == SITE + "/PIN")
        # The session cookie went along (the PIN gate let the post through to
        # the origin check, else the answer would lead to /authorize).
        wait_for_text(driver, EXPIRED)
        check(pin_record(home).lstrip("\ufeff").startswith("pbkdf2-sha256$"), "the other site removed the PIN")
        driver.get_log("browser")
    finally:
        server.shutdown()


def main():
    program = sys.argv[1]
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    home = tempfile.mkdtemp(prefix="tundo-browser-")
    environment = dict(os.environ, HOME=home, XDG_DATA_HOME=home + "/data", XDG_CONFIG_HOME=home + "/config",
                       XDG_RUNTIME_DIR=home + "/run")
    os.makedirs(home + "/run", mode=0o700)
    site = subprocess.Popen([program, "--webconfig"], stdout=subprocess.PIPE, env=environment, text=True)
    driver = None
    try:
        line = read_line(site.stdout, 10).rstrip("\n")
        check(line == START_LINE, "the program said %r" % line)
        driver = start_browser(os.path.join(home, "browser"))
        for page in PAGES:
            if page != "/authorize":  # without a PIN /authorize leads to the status page
                open_page(driver, page)
        check_script(driver)
        set_pin(driver, home)
        enter_pin(driver)
        refuse_other_sites(driver, home)
    finally:
        if driver:
            driver.quit()
        site.terminate()
        site.wait(10)
        shutil.rmtree(home, ignore_errors=True)
    print("browser test passed")


if __name__ == "__main__":
    try:
        main()
    except Failure as failure:
        print("FAILED: %s" % failure)
        sys.exit(1)
