#!/usr/bin/python3
"""The web map in a real browser: headless Chromium driven by Selenium, both from Debian.

Makes the demo town, writes its web map with dorvilek-view --web, opens DIR/index.html from file:// and
checks that tiles load, the console stays free of errors, a screenshot shows the map (not only the
background), zooming in to 1:1 loads the 1:1 tiles, one step further the pixels are crisp, and pointing
at and clicking a cell of the town shows that cell's coordinates and its column of codes, as read from the
map file itself, in the iso view and in the schematic.

    webmap_browser.py --viewer DORVILEK_VIEW --demo DORVILEK_DEMO [--driver /usr/bin/chromedriver]
                      [--browser /usr/bin/chromium] [--screenshot FILE]

Exit 0 when every check passes, 1 on a failure, 77 (skipped) when the browser packages are missing.
"""
import argparse
import json
import os
import re
import struct
import subprocess
import sys
import tempfile
import time
import zlib

SKIP = 77
PACKAGES = "chromium chromium-driver python3-selenium"


def skip(why):
    print("skipped: %s; install Debian's %s (apt-get install %s)" % (why, PACKAGES, PACKAGES))
    sys.exit(SKIP)


def fail(why):
    print("FAILED: " + why)
    sys.exit(1)


def decode_png(data):
    """Width, height, channels and the rows of an 8-bit RGB or RGBA PNG without interlacing."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        fail("the screenshot is not a PNG")
    pos, idat, width, height, channels = 8, b"", 0, 0, 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if depth != 8 or colour not in (2, 6) or interlace != 0:
                fail("unexpected screenshot format (depth %d, colour type %d)" % (depth, colour))
            channels = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            a = line[x - channels] if x >= channels else 0
            b = previous[x]
            c = previous[x - channels] if x >= channels else 0
            if kind == 1:
                line[x] = (line[x] + a) & 255
            elif kind == 2:
                line[x] = (line[x] + b) & 255
            elif kind == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        previous = line
    return width, height, channels, rows


def read_map_file(path):
    """Width, height, depth and a function giving the column of codes of cell (i, j)."""
    with open(path, "rb") as f:
        data = f.read()
    width, height, depth = struct.unpack("<iii", data[:12])
    table = struct.unpack("<%di" % (width * height), data[12:12 + 4 * width * height])

    def column(i, j):
        at = 12 + table[j * width + i]
        return list(data[at:at + depth])

    return width, height, depth, column


def script_object(path, name):
    """The JSON object a data script assigns to window.NAME."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    prefix = "window.%s = " % name
    if not text.startswith(prefix):
        fail("%s does not start with %r" % (path, prefix))
    return json.loads(text[len(prefix):].rstrip().rstrip(";"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--viewer", required=True)
    parser.add_argument("--demo", required=True)
    parser.add_argument("--driver", default="/usr/bin/chromedriver")
    parser.add_argument("--browser", default="/usr/bin/chromium")
    parser.add_argument("--screenshot")
    parser.add_argument("--tiles", default="png", help="the tiles' format, as dorvilek-view --tiles takes it")
    args = parser.parse_args()
    args.viewer, args.demo = os.path.abspath(args.viewer), os.path.abspath(args.demo)

    if not os.access(args.browser, os.X_OK):
        skip(args.browser + " is missing")
    if not os.access(args.driver, os.X_OK):
        skip(args.driver + " is missing")
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        from selenium.webdriver.common.action_chains import ActionChains
        from selenium.webdriver.common.by import By
    except ImportError:
        skip("Selenium cannot be imported by " + sys.executable)

    work = tempfile.mkdtemp(prefix="dorvilek-browser-")
    subprocess.run([args.demo, work], check=True, stdout=subprocess.DEVNULL)
    web = os.path.join(work, "web")
    made = subprocess.run([args.viewer, "--web", web, "--tiles", args.tiles, "town.map", "town.dat", "town.pal"],
                          cwd=work,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if made.returncode != 0:
        fail("dorvilek-view --web exited %d: %s" % (made.returncode, made.stderr))
    page = script_object(os.path.join(web, "map-data.js"), "dorvilekMap")
    top = page["zoom"]

    options = webdriver.ChromeOptions()
    options.binary_location = args.browser
    for flag in ("--headless=new", "--no-sandbox", "--disable-background-networking", "--disable-gpu",
                 "--disable-dev-shm-usage", "--disable-component-update", "--disable-sync",
                 "--no-first-run", "--window-size=1200,800", "--user-data-dir=" + os.path.join(work, "profile")):
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service(executable_path=args.driver), options=options)
    try:
        def wait_for_tiles(what):
            # Every tile image that Leaflet placed has loaded, and there is at least one.
            deadline = time.time() + 30
            while time.time() < deadline:
                state = driver.execute_script(
                    "const all = document.querySelectorAll('img.leaflet-tile');"
                    "const loaded = document.querySelectorAll('img.leaflet-tile.leaflet-tile-loaded');"
                    "return [all.length, loaded.length];")
                if state[0] > 0 and state[0] == state[1]:
                    time.sleep(0.3)  # fades end, the address catches up
                    return state[0]
                time.sleep(0.1)
            fail("tiles did not load (%s)" % what)

        def console_errors():
            return [e for e in driver.get_log("browser") if e.get("level") == "SEVERE"]

        driver.get("file://" + os.path.join(web, "index.html"))
        shown = wait_for_tiles("first view")
        errors = console_errors()
        if errors:
            fail("the console shows errors: %s" % errors)

        shot = driver.get_screenshot_as_png()
        if args.screenshot:
            with open(args.screenshot, "wb") as f:
                f.write(shot)
        width, height, channels, rows = decode_png(shot)
        background = tuple(int(page["background"][k:k + 2], 16) for k in (1, 3, 5))
        differing = 0
        for row in rows[::4]:
            for x in range(0, width * channels, 4 * channels):
                if tuple(row[x:x + 3]) != background:
                    differing += 1
        sampled = len(rows[::4]) * len(range(0, width * channels, 4 * channels))
        if differing < sampled // 10:
            fail("the screenshot is mostly background: %d of %d pixels differ" % (differing, sampled))
        print("first view: %d tiles, %d of %d sampled pixels are map" % (shown, differing, sampled))

        # A cell of the town with a tall column, well inside the map.
        mw, mh, depth, column = read_map_file(os.path.join(work, "town.map"))
        cell = max(((i, j) for j in range(mh // 4, 3 * mh // 4) for i in range(mw // 4, 3 * mw // 4)),
                   key=lambda c: (sum(1 for code in column(*c) if code != 0), -c[1], -c[0]))
        p = page["projection"]
        tw, th = p["tileWidth"], p["tileHeight"]
        sx = (cell[0] * tw) // 2 + p["baseX"] - ((p["shift"] + cell[1]) * tw) // 2
        sy = ((cell[0] + cell[1]) * th) // 3 + p["baseY"]
        cx, cy = sx + tw // 2, sy + th - th // 3

        # Zoom in to 1:1 on that cell through the address, as a shared link would.
        driver.execute_script("window.location.hash = arguments[0];", "#%d/%d/%d" % (top, cx, cy))
        wait_for_tiles("1:1")
        sources = driver.execute_script(
            "return Array.from(document.querySelectorAll('img.leaflet-tile.leaflet-tile-loaded'))"
            ".map(function (img) { return img.src; });")
        if not any(re.search(r"/tiles/%d/\d+/\d+\.%s$" % (top, args.tiles), s) for s in sources):
            fail("zooming in to %d loaded no 1:1 tile: %s" % (top, sources[:5]))
        if not driver.execute_script("return window.location.hash;").startswith("#%d/" % top):
            fail("the address does not follow the view")

        def inspect(cell):
            # Points at the middle of the map, where the view is centred, then clicks there.
            element = driver.find_element(By.ID, "map")
            ActionChains(driver).move_to_element(element).perform()
            pointed = driver.find_element(By.CLASS_NAME, "dorvilek-pointed").text
            expected = "cell (%d, %d)" % cell
            if pointed != expected:
                fail("pointing at cell %s shows %r" % (cell, pointed))
            ActionChains(driver).move_to_element(element).click().perform()
            shown = driver.find_element(By.CLASS_NAME, "dorvilek-column").text
            codes = ", ".join(str(code) for code in column(*cell))
            if expected not in shown or not shown.endswith(codes):
                fail("clicking cell %s shows %r, not its codes %s" % (cell, shown, codes))
            print("cell %s: %s" % (cell, shown))

        inspect(cell)

        # One step above 1:1: the tiles are scaled with crisp pixels.
        driver.find_element(By.CLASS_NAME, "leaflet-control-zoom-in").click()
        wait_for_tiles("above 1:1")
        rendering = driver.execute_script(
            "const img = document.querySelector('img.leaflet-tile.leaflet-tile-loaded');"
            "return [window.location.hash, getComputedStyle(img).imageRendering];")
        if not rendering[0].startswith("#%d/" % (top + 1)) or rendering[1] != "pixelated":
            fail("above 1:1 the address and the tiles' rendering are %s" % rendering)
        errors = console_errors()
        if errors:
            fail("the console shows errors: %s" % errors)

        # The schematic's inspector: the cell under the pointer is the square there.
        schematic = os.path.join(work, "schematic")
        made = subprocess.run([args.viewer, "--web", schematic, "--view", "schematic", "town.map", "town.dat",
                               "town.pal"], cwd=work, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if made.returncode != 0:
            fail("dorvilek-view --web --view schematic exited %d: %s" % (made.returncode, made.stderr))
        plan = script_object(os.path.join(schematic, "map-data.js"), "dorvilekMap")
        size = plan["cell"]
        driver.get("file://%s/index.html#%d/%d/%d" % (schematic, plan["zoom"], cell[0] * size + size // 2,
                                                        cell[1] * size + size // 2))
        wait_for_tiles("schematic")
        inspect(cell)
        errors = console_errors()
        if errors:
            fail("the console shows errors: %s" % errors)
    finally:
        driver.quit()
        subprocess.run(["rm", "-rf", work])
    print("web map page: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
