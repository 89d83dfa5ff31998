#!/usr/bin/python3
"""The web configuration site in a real browser.

Runs the real server program in its web-configuration role and headless
Chromium (through chromedriver), both inside the private network namespace
the test runs in (`unshare -rn`), with a private home. Every page of the site
loads without a browser error and is well-formed (xmllint as XML and as HTML,
html5lib with nothing but the legacy document type to say); the status text
follows the status file; the maintenance buttons and every kind of control of
the options page reach the settings file and a stand-in supervisor listening
on the control socket; an editor saves its list; the folder browser walks
from "/" to a folder and adds it; the PIN is set, entered and refused as a
user does it; the site script reports failed answers; and a page of another
port of this computer that posts a form to the site carries the session
cookie yet is refused.

usage: browser_test.py <Tundo-UPnP program>
"""

import http.server
import os
import re
import select
import shutil
import socket
import struct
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
from selenium.common.exceptions import NoSuchElementException, StaleElementReferenceException, WebDriverException
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support import expected_conditions
from selenium.webdriver.support.ui import Select, WebDriverWait

SITE = "http://127.0.0.1:45537"
START_LINE = "Starting Tundo web interface at " + SITE
# The pages of the site that are XHTML documents.
PAGES = ["/", "/subtundo-2/", "/instances", "/config", "/subtundo-2/config", "/folders", "/overrides",
         "/blocked-control-points", "/allowed-control-points", "/config/rawbrowsetree", "/config/exclusions",
         "/config/renames", "/config/databasefields", "/config/folders-media-raw", "/config/folders-playlist-raw",
         "/config/radio-streams", "/PIN", "/authorize"]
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


def is_node_of_a_replaced_page(error):
    """While a new page loads, Chromium may answer for a node of the old one
    that it "does not belong to the document" rather than that it is stale:
    both mean the page it was found on is gone."""
    return isinstance(error, StaleElementReferenceException) or (
        isinstance(error, WebDriverException) and bool(error.msg) and
        "does not belong to the document" in error.msg)


def wait_for_text(driver, text):
    # The page may be replaced while it is read: a form's answer arriving.
    def shown(d):
        try:
            return text in d.find_element(By.TAG_NAME, "body").text
        except NoSuchElementException:
            return False
        except WebDriverException as error:
            if is_node_of_a_replaced_page(error):
                return False
            raise
    WebDriverWait(driver, 10).until(shown)


def wait_until_replaced(driver, element):
    """Waits until element's page has been replaced."""
    def gone(_):
        try:
            element.is_enabled()
            return False
        except WebDriverException as error:
            if is_node_of_a_replaced_page(error):
                return True
            raise
    WebDriverWait(driver, 10).until(gone)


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
    wait_until_replaced(driver, field)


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
    check(severe_entries(driver) == [], "browser errors on the status page after the PIN")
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



class FakeSupervisor:
    """Listens on the control socket of the runtime folder, as the supervisor
    does, and records each 8-byte message: the letter, then the instance."""

    def __init__(self, runtime):
        folder = os.path.join(runtime, "Tundo")
        os.makedirs(folder, mode=0o700, exist_ok=True)
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(os.path.join(folder, "TundoUPnPControlServer"))
        self.listener.listen(16)
        self.lock = threading.Lock()
        self.messages = []
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            data = b""
            with client:
                while True:
                    chunk = client.recv(64)
                    if not chunk:
                        break
                    data += chunk
            with self.lock:
                for at in range(0, len(data) - len(data) % 8, 8):
                    instance = struct.unpack("<i", data[at + 4:at + 8])[0]
                    self.messages.append("%s%d" % (chr(data[at]), instance))

    def expect(self, wanted, what):
        """Waits for exactly the messages wanted since the last call."""
        deadline = time.time() + 10
        while time.time() < deadline:
            with self.lock:
                if len(self.messages) >= len(wanted):
                    break
            time.sleep(0.05)
        time.sleep(0.3)  # anything more that would follow
        with self.lock:
            got, self.messages = self.messages, []
        check(got == wanted, "%s: the supervisor got %s, not %s" % (what, got, wanted))

    def wait_for(self, message, seconds=10):
        """Whether message (such as "r0") arrives within the time."""
        deadline = time.time() + seconds
        while time.time() < deadline:
            with self.lock:
                if message in self.messages:
                    return True
            time.sleep(0.05)
        return False

    def clear(self):
        with self.lock:
            self.messages = []


def data_file(home, name, instance=0):
    folder = os.path.join(home, "data/Tonewright/Ferndex-r8")
    return os.path.join(folder, name) if instance == 0 else os.path.join(folder, str(instance), name)


def read_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return b""


def prepare_home(home):
    """Instances 0 and 2, both running."""
    os.makedirs(data_file(home, "", 2), exist_ok=True)
    with open(data_file(home, "TundoUPnPCollections.bin"), "wb") as f:
        f.write(struct.pack("<6i", 0, 0, 0, 2, 0, 0))


def wait_until(what, condition, seconds=10):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if condition():
            return
        time.sleep(0.05)
    raise Failure("timed out: " + what)


def check_status_page(driver, home, supervisor):
    """The status text follows the file; the full rescan asks first."""
    open_page(driver, "/")
    for text in ("Scanning: 12 of 340 files", "Ready: 340 tracks"):
        # Replaced whole, as the programs write it: the page asks for the
        # file every half second, and a file emptied in place under a read
        # would cut that answer short.
        path = data_file(home, "TundoStatus.bin")
        with open(path + ".new", "w") as f:
            f.write(text)
        os.replace(path + ".new", path)
        WebDriverWait(driver, 10).until(lambda d: d.find_element(By.ID, "TundoStatus").text == text)

    open_page(driver, "/subtundo-2/")
    button = "//button[text()='Clear database, rescan all folders']"
    driver.find_element(By.XPATH, button).click()
    WebDriverWait(driver, 10).until(expected_conditions.alert_is_present())
    driver.switch_to.alert.dismiss()
    supervisor.expect([], "a dismissed full rescan")
    check(driver.current_url == SITE + "/subtundo-2/", "a dismissed full rescan left the page")
    driver.find_element(By.XPATH, button).click()
    WebDriverWait(driver, 10).until(expected_conditions.alert_is_present())
    driver.switch_to.alert.accept()
    wait_for_text(driver, "Rescanning entire library...")
    check(driver.current_url == SITE + "/subtundo-2/rescanall", "the full rescan went to " + driver.current_url)
    supervisor.expect(["S2"], "an accepted full rescan")
    check(severe_entries(driver) == [], "browser errors on the maintenance page")


def check_options(driver, home, supervisor):
    """Each kind of control stores its value at once and asks for what it needs."""
    open_page(driver, "/config")
    settings = data_file(home, "TundoConfigV2.bin")

    def stored(key, value):
        return (key + "\0" + value + "\0").encode() in read_bytes(settings)

    box = driver.find_element(By.ID, "TundoScanNewINV")
    check(box.is_selected(), "Monitor Folders for Changes starts ticked")
    box.click()
    wait_until("the inverted box stored", lambda: stored("TundoScanNewINV", "1"))
    supervisor.expect(["u0"], "the watch box")

    Select(driver.find_element(By.ID, "TheHandling")).select_by_value("2")
    wait_until("the select stored", lambda: stored("TheHandling", "2"))
    supervisor.expect(["S0"], "the 'The' select")

    name = driver.find_element(By.ID, "TundoName")
    name.send_keys(Keys.CONTROL, "a")  # typed over, as a user does (clear() would post the empty name)
    name.send_keys("Kitchen <Radio>")
    driver.find_element(By.ID, "TundoRadioTimeUN").click()  # the change fires when the box loses the focus
    wait_until("the text stored", lambda: stored("TundoName", "Kitchen <Radio>"))
    supervisor.expect(["r0"], "the name")

    # A number out of its range is refused and said why in the problem box;
    # nothing is stored until a value in range is typed.
    interval = driver.find_element(By.ID, "TundoForcedRescanPeriodMinutes")
    interval.send_keys("abc")
    driver.find_element(By.ID, "TundoRadioTimeUN").click()
    WebDriverWait(driver, 10).until(lambda d: d.find_elements(By.ID, "tundoproblem"))
    problem = driver.find_element(By.ID, "tundoproblem")
    check(problem.find_element(By.CLASS_NAME, "warning_head").text == "Warning", "the refusal is no warning")
    check('Forcibly Check for New Tracks Interval (minutes): "abc" is not accepted' in problem.text,
          "the problem box lacks the refusal: " + problem.text)
    check(b"TundoForcedRescanPeriodMinutes" not in read_bytes(settings), "the refused value was stored")
    supervisor.expect([], "the refused interval")
    interval.send_keys(Keys.CONTROL, "a")
    interval.send_keys("30")
    driver.find_element(By.ID, "TundoRadioTimeUN").click()
    wait_until("the interval stored", lambda: stored("TundoForcedRescanPeriodMinutes", "30"))
    WebDriverWait(driver, 10).until(lambda d: not d.find_elements(By.ID, "tundoproblem"))
    supervisor.expect(["u0"], "the interval")
    driver.get_log("browser")  # the refused post was logged on purpose

    driver.execute_script("var c = document.getElementById('MenuIconsBackGround'); c.value = '#ff8000';"
                          "c.dispatchEvent(new Event('change'));")
    wait_until("the colour stored", lambda: stored("MenuIconsBackGround", "33023"))
    supervisor.expect([], "the colour")

    Select(driver.find_element(By.ID, "StreamFormat-.Radio")).select_by_value("3")
    wait_until("the stream format stored", lambda: stored("Stream-.RADIO", "MP3"))
    supervisor.expect([], "the stream format")

    types = driver.find_elements(By.CSS_SELECTOR, "input[name^='Include-']")
    check(types, "no file type boxes: no decoder was found")
    first = types[0]
    extension = first.get_attribute("name")[len("Include-"):].replace("PlUs", "+")
    first.click()
    exclusions = data_file(home, "MediaExcludeExts.txt")
    wait_until("the type excluded", lambda: read_bytes(exclusions) == ("\ufeff" + extension + "\r\n").encode("utf-16-le"))
    supervisor.expect(["S0"], "the file type box")

    check(severe_entries(driver) == [], "browser errors on the options page")
    check(driver.find_elements(By.ID, "tundoproblem") == [], "the options page showed a problem")
    driver.refresh()
    check(not driver.find_element(By.ID, "TundoScanNewINV").is_selected(), "the box did not stay cleared")
    check(driver.find_element(By.ID, "TundoName").get_attribute("value") == "Kitchen <Radio>", "the name did not stay")


def check_editor(driver, home, supervisor):
    open_page(driver, "/config/exclusions")
    area = driver.find_element(By.ID, "Settings")
    area.clear()
    area.send_keys("Podcasts\nHörbücher")
    driver.find_element(By.XPATH, "//button[text()='Save & Apply']").click()
    wait_for_text(driver, "Library Exclusions Edited")
    check(read_bytes(data_file(home, "TundoUPnPExclusions.txt")) ==
          "\ufeffPodcasts\r\nHörbücher\r\n".encode("utf-16-le"), "the list was not saved as UTF-16LE with CR LF")
    supervisor.expect(["S0"], "the exclusions editor")
    check(severe_entries(driver) == [], "browser errors on the apply page")


def check_folder_browser(driver, home, supervisor):
    """From the roots to a folder of the home, then added."""
    target = os.path.join(home, "music")
    os.makedirs(os.path.join(target, "jazz"))
    open_page(driver, "/folders")
    driver.find_element(By.XPATH, "//button[text()='Add Folder...']").click()
    wait_for_text(driver, "Please choose a folder to browse:")
    driver.find_element(By.LINK_TEXT, "/").click()
    for part in target.strip("/").split("/"):
        wait_for_text(driver, "In: ")
        driver.find_element(By.LINK_TEXT, part).click()
    wait_for_text(driver, "In: " + target)
    wait_for_text(driver, "Found 0 files and 1 folders")
    driver.find_element(By.XPATH, "//button[text()='Add this folder']").click()
    wait_for_text(driver, "Folders changed.")
    listed = read_bytes(data_file(home, "MediaFoldersWatch.txt"))
    check(listed == ("\ufeff" + target + "\r\n").encode("utf-16-le"), "the media folders hold %r" % listed)
    supervisor.expect(["s0"], "an added media folder")
    check(severe_entries(driver) == [], "browser errors in the folder browser")


def main():
    program = sys.argv[1]
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    home = tempfile.mkdtemp(prefix="tundo-browser-")
    environment = dict(os.environ, HOME=home, XDG_DATA_HOME=home + "/data", XDG_CONFIG_HOME=home + "/config",
                       XDG_RUNTIME_DIR=home + "/run")
    os.makedirs(home + "/run", mode=0o700)
    prepare_home(home)
    supervisor = FakeSupervisor(home + "/run")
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
        check_status_page(driver, home, supervisor)
        check_options(driver, home, supervisor)
        check_editor(driver, home, supervisor)
        check_folder_browser(driver, home, supervisor)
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
