#!/usr/bin/python3
"""The web site's maintenance pages in a real browser.

Runs the real server program in its web-configuration role and headless
Chromium inside the private network namespace the test runs in
(`unshare -rn`), with a private home and a fake supervisor on the control
channel. The troubleshooting page, the advanced index, the browse-tree editor
and the images page load without a browser error and are well-formed; the
browse-tree editor inserts before, into and after a row, deletes one and
applies, which writes the tree file and asks the supervisor for a restart;
an image uploaded through the file input shows its thumbnail and its "x"
button removes it.

usage: browser_tools_test.py <Tundo-UPnP program>
"""

import contextlib
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

# The shared browser helpers, imported without leaving compiled files in the
# source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser_test import (START_LINE, Failure, FakeSupervisor, check, open_page, read_line,  # noqa: E402
                          severe_entries, start_browser, wait_for_text, wait_until_replaced)
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import Select, WebDriverWait  # noqa: E402

PAGES = ["/advanced", "/debug", "/config/browsetree", "/config/images"]


def write_line_list(path, lines):
    with open(path, "wb") as f:
        f.write(b"\xff\xfe" + "".join(line + "\r\n" for line in lines).encode("utf-16-le"))


def read_line_list(path):
    with open(path, "rb") as f:
        return [line for line in f.read().decode("utf-16").lstrip("\ufeff").split("\r\n") if line]


def tiny_png(path):
    """A valid 1 x 1 red PNG."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    header = struct.pack(">IIBBBBB", 1, 1, 8, 2, 0, 0, 0)
    pixels = zlib.compress(b"\x00\xff\x00\x00")
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", pixels) + chunk(b"IEND", b""))


def click_and_reload(driver, xpath):
    button = driver.find_element(By.XPATH, xpath)
    button.click()
    wait_until_replaced(driver, button)
    check(severe_entries(driver) == [], "browser errors after clicking %s" % xpath)


def row_values(driver):
    values = []
    for n in range(1, 100):
        found = driver.find_elements(By.NAME, "Line%d" % n)
        if not found:
            return values
        values.append(Select(found[0]).first_selected_option.get_attribute("value"))
    return values


def choose(driver, name, value):
    """Selects the option (Select.select_by_value reads a backslash as a CSS escape)."""
    for option in Select(driver.find_element(By.NAME, name)).options:
        if option.get_attribute("value") == value:
            option.click()
            return
    raise Failure("%s has no option %r" % (name, value))


def edit_browse_tree(driver, data, supervisor):
    tree = os.path.join(data, "TundoUPnPDefinedBrowseTreev7.txt")
    write_line_list(tree, ["Artist", "Artist\\Album"])
    open_page(driver, "/config/browsetree")
    check(row_values(driver) == ["Artist", "+\\Album"], "the file's rows: %s" % row_values(driver))

    steps = [
        ("before", 1, ["[not set]", "Artist", "+\\Album"]),
        ("into", 2, ["[not set]", "Artist", "+\\[not set]", "+\\Album"]),
        ("after", 2, ["[not set]", "Artist", "+\\[not set]", "+\\Album", "[not set]"]),
        ("delete", 1, ["Artist", "+\\[not set]", "+\\Album", "[not set]"]),
    ]
    for label, row, expected in steps:
        click_and_reload(driver, "(//button[text()='%s'])[%d]" % (label, row))
        check(row_values(driver) == expected, "after %s on row %d: %s" % (label, row, row_values(driver)))

    choose(driver, "Line2", "+\\Year")
    choose(driver, "Line4", "Genre")
    driver.find_element(By.NAME, "Line4_AtoZ").click()
    click_and_reload(driver, "(//button[text()='Apply'])[1]")
    wait_for_text(driver, "Browse Tree Edited")
    lines = read_line_list(tree)
    check(lines == ["Artist", "Artist\\Year", "Artist\\Album", "Genre{_a_to_z_}"], "the tree file holds %s" % lines)
    check(supervisor.wait_for("r0"), "the supervisor was not asked for a restart: %s" % supervisor.messages)


def manage_images(driver, home, data, supervisor):
    image = os.path.join(home, "dot.png")
    tiny_png(image)
    open_page(driver, "/config/images")
    check("no images present" in driver.find_element(By.TAG_NAME, "body").text, "an empty folder lists images")
    supervisor.clear()
    driver.find_element(By.NAME, "add-image").send_keys(image)
    click_and_reload(driver, "//input[@type='submit']")
    wait_for_text(driver, "Added: dot.png")
    stored = os.path.join(data, "TundoUserUpstreamImages", "dot.png")
    check(os.path.exists(stored), "the upload was not stored")
    WebDriverWait(driver, 10).until(lambda d: d.execute_script(
        "var i = document.querySelector('img[src=\"/config/images/view/dot.png\"]');"
        "return i !== null && i.complete && i.naturalWidth === 1;"))
    check(supervisor.wait_for("r0"), "no restart after the upload")

    click_and_reload(driver, "//button[text()='x']")
    wait_for_text(driver, "Deleted: dot.png")
    check(not os.path.exists(stored), "the image is still there")
    check("no images present" in driver.find_element(By.TAG_NAME, "body").text, "the image is still listed")
    for page in PAGES:
        open_page(driver, page)


@contextlib.contextmanager
def running_site(program, home, environment):
    """The program in its web role and a browser, both ended afterwards (and
    the home removed)."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    site = subprocess.Popen([program, "--webconfig"], stdout=subprocess.PIPE, env=environment, text=True)
    driver = None
    try:
        line = read_line(site.stdout, 10).rstrip("\n")
        check(line == START_LINE, "the program said %r" % line)
        driver = start_browser(os.path.join(home, "browser"))
        yield driver
    finally:
        if driver:
            driver.quit()
        site.terminate()
        site.wait(10)
        shutil.rmtree(home, ignore_errors=True)


def main():
    program = sys.argv[1]
    home = tempfile.mkdtemp(prefix="tundo-browser-tools-")
    data = os.path.join(home, "data/Tonewright/Ferndex-r8")
    os.makedirs(data, mode=0o700)
    os.makedirs(home + "/run", mode=0o700)
    os.chmod(home + "/run", 0o700)
    supervisor = FakeSupervisor(home + "/run")
    environment = dict(os.environ, HOME=home, XDG_DATA_HOME=home + "/data", XDG_CONFIG_HOME=home + "/config",
                       XDG_RUNTIME_DIR=home + "/run")
    with running_site(program, home, environment) as driver:
        for page in PAGES:
            open_page(driver, page)
        edit_browse_tree(driver, data, supervisor)
        manage_images(driver, home, data, supervisor)
    print("browser tools test passed")


if __name__ == "__main__":
    try:
        main()
    except Failure as failure:
        print("FAILED: %s" % failure)
        sys.exit(1)
