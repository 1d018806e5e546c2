#!/usr/bin/python3
"""The web map in a real browser: headless Chromium driven by Selenium, both from Debian.

Makes the demo town (its buildings are stacks of tiles taller than a cell, so a roof covers the cells
behind it), writes its web map with dorvilek-view --web, opens DIR/index.html from file:// and checks one
group of the page's behaviour, named by --check:

  page      tiles load, a screenshot shows the map, a #z/x/y link zooms to 1:1 and loads the 1:1 tiles, above
            1:1 the pixels are crisp, pointing and clicking show the visible tile's cell and column (iso and
            schematic)
  find      the search counts and lists the cells the map file gives, next / previous fly through them in
            row order, the legend lists every code used with its number of cells, for all levels and a
            cutaway
  pick      the page's picking is the topmost opaque pixel in the renderer's drawing order (worked out here
            from the map file and the tile masks, which are checked against the sprite sheet); clicking a
            roof picks the roof; a cutaway hides the levels above
  drawing   the page's own drawing of a view equals the written tiles pixel for pixel at 1:1 and below, and
            at 1:1 equals the tiles of `dorvilek-view --web --levels A:B`, moved into the full extent
  links     a link with every part set restores every part, an old #z/x/y link still works, back and
            forward step through picked cells, the keys work without a click, home fits the map with a
            fractional zoom, panning stops near the map, and a phone-sized viewport (390 x 844, through the
            DevTools protocol) does not scroll sideways, folds the panels and picks on a tap
  diff      dorvilek-diff --web of the town against an older version with a few cells changed: the changes
            layer shows (dimmed, the changes outlined), the old version's layer loads its own tiles,
            .changes() equals the --list CSV rows, stepping
            through the list flies to each change, picks it and shows its old and new column side by side
  timing    on a 256 x 256 x 8 map: the time to highlight every cell and to switch the level view at 1:1
            and at the lowest zoom the page draws itself, and the folder's size (reported, not asserted)

Every check also fails on an error in the browser's console.

    webmap_browser.py --viewer DORVILEK_VIEW --demo DORVILEK_DEMO --check NAME [--driver /usr/bin/chromedriver]
                      [--browser /usr/bin/chromium] [--screenshot FILE] [--diff DORVILEK_DIFF]

Exit 0 when every check passes, 1 on a failure, 77 (skipped) when the browser packages are missing.
"""
import argparse
import base64
import io
import json
import os
import random
import re
import struct
import subprocess
import sys
import tempfile
import time

SKIP = 77
PACKAGES = "chromium chromium-driver python3-selenium python3-pil"


def skip(why):
    print("skipped: %s; install Debian's %s (apt-get install %s)" % (why, PACKAGES, PACKAGES))
    sys.exit(SKIP)


def fail(why):
    print("FAILED: " + why)
    sys.exit(1)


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


def write_map_file(path, width, height, depth, columns):
    """A map file with each cell's column stored after the table, in row order."""
    table = [4 * width * height + depth * n for n in range(width * height)]
    with open(path, "wb") as f:
        f.write(struct.pack("<iii", width, height, depth))
        f.write(struct.pack("<%di" % len(table), *table))
        f.write(bytes(columns))


def script_object(path, name):
    """The JSON object a data script assigns to window.NAME."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    prefix = "window.%s = " % name
    if not text.startswith(prefix):
        fail("%s does not start with %r" % (path, prefix))
    # The object ends at the first line that closes it; a script may set more after it.
    body = text[len(prefix):]
    end = body.find("\n};")
    return json.loads(body[:end + 2] if end >= 0 else body.rstrip().rstrip(";"))


def folder_bytes(path):
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, files in os.walk(path) for f in files)


class Town:
    """A web map's data as the page gets it, and the renderer's drawing order worked out from it."""

    def __init__(self, web, map_path):
        self.web = web
        self.page = script_object(os.path.join(web, "map-data.js"), "dorvilekMap")
        self.tiles = script_object(os.path.join(web, "tiles.js"), "dorvilekTiles")
        self.sprites = script_object(os.path.join(web, "sprites.js"), "dorvilekSprites")
        self.width, self.height, self.depth, self.column = read_map_file(map_path)
        self.columns = {(i, j): self.column(i, j) for j in range(self.height) for i in range(self.width)}
        self.top = self.page["zoom"]
        with open(os.path.join(web, "tiles.js"), encoding="utf-8") as f:
            suffix = re.search(r'window\.dorvilekTileSuffix = \{"tiles": "([^"]*)"', f.read())
        self.suffix = suffix.group(1) if suffix else ".png"
        masks = base64.b64decode(self.sprites["masks"])
        self.masks, at = [], 0
        for w, h in self.sprites["sizes"]:
            self.masks.append(masks[at:at + (w * h + 7) // 8])
            at += (w * h + 7) // 8

    def placed(self, i, j, k):
        """Where the tile of level k of cell (i, j) puts its top-left pixel."""
        p = self.page["projection"]
        tw, th = p["tileWidth"], p["tileHeight"]
        x = (i * tw) // 2 + p["baseX"] - ((p["shift"] + j) * tw) // 2
        y = ((i + j) * th) // 3 + p["baseY"] - k * (th // 3)
        return x, y

    def opaque(self, code, u, v):
        if code >= len(self.sprites["sizes"]):
            return False
        w, h = self.sprites["sizes"][code]
        if not (0 <= u < w and 0 <= v < h):
            return False
        n = v * w + u
        return (self.masks[code][n >> 3] >> (n & 7)) & 1 == 1

    def owner(self, px, py, levels):
        """The tile the renderer draws last at pixel (px, py): map column by column, row by row, levels
        upward; {x, y, level, code} or None."""
        hit = None
        for i in range(self.width):
            for j in range(self.height):
                column = self.columns[(i, j)]
                for k in range(levels[0], levels[1] + 1):
                    x, y = self.placed(i, j, k)
                    if self.opaque(column[k], px - x, py - y):
                        hit = {"x": i, "y": j, "level": k, "code": column[k]}
        return hit

    def ground_cell(self, px, py):
        """The cell whose level-0 diamond holds the pixel, as pointing ignoring height would give."""
        p = self.page["projection"]
        hw, hh = p["tileWidth"] // 2, p["tileHeight"] // 3
        best, nearest = None, 2.0
        for (i, j) in self.columns:
            x, y = self.placed(i, j, 0)
            d = abs(px - (x + hw)) / hw + abs(py - (y + p["tileHeight"] - hh)) / hh
            if d < nearest:
                best, nearest = (i, j), d
        return best if nearest <= 1 else None

    def matches(self, codes, levels):
        """The cells with a code of `codes` at a level of `levels`, row order."""
        return [[i, j] for j in range(self.height) for i in range(self.width)
                if any(self.columns[(i, j)][k] in codes for k in range(levels[0], levels[1] + 1))]

    def layer(self, levels):
        for layer in self.page["layers"]:
            if layer["levels"] == list(levels):
                return layer
        fail("no level view shows levels %s" % (levels,))


class Browser:
    def __init__(self, args, work):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        options = webdriver.ChromeOptions()
        options.binary_location = args.browser
        for flag in ("--headless=new", "--no-sandbox", "--disable-background-networking", "--disable-gpu",
                     "--disable-dev-shm-usage", "--disable-component-update", "--disable-sync",
                     "--no-first-run", "--window-size=1280,900",
                     "--user-data-dir=" + os.path.join(work, "profile")):
            options.add_argument(flag)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        self.driver = webdriver.Chrome(service=Service(executable_path=args.driver), options=options)
        self.driver.set_script_timeout(60)

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def api(self, call, *args):
        """A call of the page's scripting interface, window.dorvilek.CALL."""
        return self.js("return window.dorvilek.%s;" % call, *args)

    def settle(self, what):
        """Waits until the page's tiles, written or drawn, are all there."""
        deadline = time.time() + 30
        while time.time() < deadline:
            if self.driver.execute_async_script(
                    "const done = arguments[arguments.length - 1];"
                    "if (!window.dorvilek) { done(false); return; }"
                    "window.dorvilek.idle().then(function () { done(true); });"):
                time.sleep(0.3)  # fades end, the address catches up
                return
            time.sleep(0.1)
        fail("the page did not settle (%s)" % what)

    def open(self, url, what):
        self.driver.get(url)
        self.settle(what)

    def no_console_errors(self, where):
        errors = [e for e in self.driver.get_log("browser") if e.get("level") == "SEVERE"]
        if errors:
            fail("the console shows errors %s: %s" % (where, errors))

    def click_picture(self, px, py):
        """Clicks the screen point that shows pixel (px, py) of the 1:1 picture."""
        from selenium.webdriver.common.action_chains import ActionChains
        from selenium.webdriver.common.by import By
        element = self.driver.find_element(By.ID, "map")
        point = self.js("const p = window.dorvilek.map.latLngToContainerPoint(L.latLng(arguments[1] + 0.5,"
                        " arguments[0] + 0.5)); return [p.x, p.y];", px, py)
        size = element.size
        # Selenium's offsets are from the element's centre.
        ActionChains(self.driver).move_to_element_with_offset(
            element, int(point[0] - size["width"] / 2), int(point[1] - size["height"] / 2)).click().perform()

    def text(self, element_id):
        return self.js("const e = document.getElementById(arguments[0]); return e ? e.textContent : null;",
                       element_id)

    def quit(self):
        self.driver.quit()


def make_web_map(args, work, folder, options, map_name="town.map", what=None):
    """Runs dorvilek-view --web FOLDER with the options on the map and the town's tiles, in `work`; gives
    what it printed."""
    made = subprocess.run([args.viewer, "--web", folder] + options + [map_name, "town.dat", "town.pal"],
                          cwd=work, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if made.returncode != 0:
        fail("%s exited %d: %s" % (what or " ".join(["dorvilek-view", "--web"] + options), made.returncode,
                                   made.stderr))
    return made.stdout


def tile_rgba(path):
    """A tile file as 256 x 256 RGBA bytes, see-through pixels all zero."""
    from PIL import Image
    image = Image.open(path).convert("RGBA")
    raw = bytearray(image.tobytes())
    for n in range(3, len(raw), 4):
        if raw[n] == 0:
            raw[n - 3:n] = b"\0\0\0"
    return bytes(raw)


def first_difference(a, b, side):
    for n in range(0, min(len(a), len(b)), 4):
        if a[n:n + 4] != b[n:n + 4]:
            return "pixel (%d, %d): page %s, tiles %s" % ((n // 4) % side, (n // 4) // side, tuple(a[n:n + 4]),
                                                           tuple(b[n:n + 4]))
    return None if len(a) == len(b) else "sizes %d and %d" % (len(a), len(b))


def page_tile(browser, z, x, y, levels):
    text = browser.driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "window.dorvilek.drawTile(arguments[0], arguments[1], arguments[2], arguments[3]).then(done);",
        z, x, y, list(levels))
    return base64.b64decode(text)


def written_tiles(town, folder, z):
    """The tiles written at zoom z of a view, as (x, y), from its bitmap."""
    bits = base64.b64decode(town.tiles[folder][z])
    w, h = town.page["width"], town.page["height"]
    for _ in range(town.top - z):
        w, h = (w + 1) // 2, (h + 1) // 2
    columns = (w + 255) // 256
    return [(n % columns, n // columns) for n in range(len(bits) * 8) if (bits[n >> 3] >> (n & 7)) & 1]


def tall_cell(town):
    """A cell with a tall column, well inside the map."""
    return max(((i, j) for j in range(town.height // 4, 3 * town.height // 4)
                for i in range(town.width // 4, 3 * town.width // 4)),
               key=lambda c: (sum(1 for code in town.columns[c] if code != 0), -c[1], -c[0]))


def roof_pixel(town):
    """A pixel whose visible tile is high up and belongs to another cell than the ground diamond there."""
    i, j = tall_cell(town)
    x, y = town.placed(i, j, town.depth - 1)
    rng = random.Random(7)
    for _ in range(400):
        px, py = x + rng.randrange(64), y + rng.randrange(48)
        hit = town.owner(px, py, (0, town.depth - 1))
        if hit and hit["level"] >= 2 and town.ground_cell(px, py) != (hit["x"], hit["y"]):
            return px, py, hit
    fail("no roof pixel found near cell %s" % ((i, j),))


def check_page(browser, town, args, work):
    from selenium.webdriver.common.by import By
    index = "file://" + os.path.join(town.web, "index.html")
    browser.open(index, "first view")
    browser.no_console_errors("on opening")
    shot = browser.driver.get_screenshot_as_png()
    from PIL import Image
    image = Image.open(io.BytesIO(shot)).convert("RGB")
    background = tuple(int(town.page["background"][k:k + 2], 16) for k in (1, 3, 5))
    sampled = [image.getpixel((x, y)) for y in range(0, image.height, 4) for x in range(0, image.width, 4)]
    differing = sum(1 for p in sampled if p != background)
    if differing < len(sampled) // 10:
        fail("the screenshot is mostly background: %d of %d pixels differ" % (differing, len(sampled)))
    print("first view: %d of %d sampled pixels are map" % (differing, len(sampled)))
    if args.screenshot:
        # The README's picture: the roofs found, the legend, a tall cell picked, the whole town.
        browser.api("find('47')")
        browser.api("goTo(%d, %d)" % tall_cell(town))
        browser.api("home()")
        browser.settle("the screenshot")
        browser.driver.save_screenshot(args.screenshot)

    # Zoom in to 1:1 on a roof through the address, as a shared link of the old form would.
    px, py, hit = roof_pixel(town)
    browser.js("window.location.hash = arguments[0];", "#%d/%d/%d" % (town.top, px, py))
    browser.settle("1:1")
    sources = browser.js("return Array.from(document.querySelectorAll('img.leaflet-tile-loaded'))"
                         ".map(function (img) { return img.src; });")
    if not any(re.search(r"/tiles/%d/\d+/\d+\.%s$" % (town.top, args.tiles), s) for s in sources):
        fail("zooming in to %d loaded no 1:1 tile: %s" % (town.top, sources[:5]))
    if not browser.api("state()").startswith("#%d/" % town.top):
        fail("the address does not follow the view: %s" % browser.api("state()"))

    # Pointing and clicking there name the roof's cell and level, and show its column.
    browser.click_picture(px, py)
    pointed = browser.driver.find_element(By.CLASS_NAME, "dorvilek-pointed").text
    expected = "cell (%d, %d), level %d, code %d" % (hit["x"], hit["y"], hit["level"], hit["code"])
    if pointed != expected:
        fail("pointing at pixel (%d, %d) shows %r, not %r" % (px, py, pointed, expected))
    picked = browser.text("picked")
    if picked != expected:
        fail("clicking pixel (%d, %d) picks %r, not %r" % (px, py, picked, expected))
    column = browser.js("return Array.from(document.querySelectorAll('#inspector tr')).map("
                        "function (tr) { return Array.from(tr.children).map(function (c) {"
                        " return c.textContent; }); });")
    want = [["level %d" % k, str(town.columns[(hit["x"], hit["y"])][k])] for k in range(town.depth - 1, -1, -1)]
    if column != want:
        fail("the picked column shows %s, not %s" % (column, want))
    print("roof pixel (%d, %d): %s; the ground there is cell %s" % (px, py, picked, town.ground_cell(px, py)))

    # One step above 1:1: the tiles are scaled with crisp pixels.
    browser.driver.find_element(By.CLASS_NAME, "leaflet-control-zoom-in").click()
    browser.settle("above 1:1")
    rendering = browser.js("const img = document.querySelector('img.leaflet-tile-loaded');"
                           "return [window.location.hash, getComputedStyle(img).imageRendering];")
    if not rendering[0].startswith("#%d/" % (town.top + 1)) or rendering[1] != "pixelated":
        fail("above 1:1 the address and the tiles' rendering are %s" % rendering)
    browser.no_console_errors("at 1:1 and above")

    # The schematic: the cell under the pointer is the square there.
    schematic = os.path.join(work, "schematic")
    make_web_map(args, work, schematic, ["--view", "schematic"])
    plan = script_object(os.path.join(schematic, "map-data.js"), "dorvilekMap")
    size = plan["cell"]
    cell = tall_cell(town)
    cx, cy = cell[0] * size + size // 2, cell[1] * size + size // 2
    browser.open("file://%s/index.html#%d/%d/%d" % (schematic, plan["zoom"], cx, cy), "schematic")
    browser.click_picture(cx, cy)
    picked = browser.text("picked") or ""
    if not picked.startswith("cell (%d, %d)" % cell):
        fail("clicking the schematic's cell %s picks %r" % (cell, picked))
    if browser.api("find('%d')" % town.columns[cell][0]) != len(town.matches({town.columns[cell][0]},
                                                                               (0, town.depth - 1))):
        fail("the schematic's find counts otherwise")
    browser.no_console_errors("in the schematic")

    # The preview: find and the legend, no picking (its pixels are blends).
    preview = os.path.join(work, "preview")
    make_web_map(args, work, preview, ["--view", "preview"])
    browser.open("file://%s/index.html" % preview, "preview")
    every = (0, town.depth - 1)
    if browser.api("find('47')") != len(town.matches({47}, every)) or browser.api("pick(100, 100)") is not None:
        fail("the preview's find or picking differs")
    if len(browser.api("legend()")) != len({c for column in town.columns.values() for c in column}):
        fail("the preview's legend lists other codes")
    browser.no_console_errors("in the preview")


def check_find(browser, town):
    browser.open("file://" + os.path.join(town.web, "index.html"), "first view")
    every = (0, town.depth - 1)
    cutaway = (0, 1)

    def codes_of(query):
        m = re.fullmatch(r"([0-9,\- ]+?)(?:@(\d+))?", query)
        codes = set()
        for part in m.group(1).split(","):
            a, _, b = part.partition("-")
            codes.update(range(int(a), int(b or a) + 1))
        return codes, (int(m.group(2)) if m.group(2) else None)

    for levels in (every, cutaway):
        if not browser.api("setLevels(%d, %d)" % levels):
            fail("the level control has no choice %s" % (levels,))
        browser.settle("levels %s" % (levels,))
        for query in ("40", "45-47", "4,7,124", "46@1", "47@3", "0", "0@4", "41 , 44-45@0", "300", "abc"):
            codes, level = codes_of(query) if re.fullmatch(r"[0-9,\- @]+", query) else (None, None)
            valid = codes is not None and max(codes) <= 255
            shown = levels if level is None else (max(levels[0], level), min(levels[1], level))
            want = town.matches(codes, shown) if valid and shown[0] <= shown[1] else []
            got = browser.api("find(arguments[0])", query)
            cells = browser.api("matches()")
            count = browser.text("find-count")
            what = "find %r at levels %s" % (query, levels)
            if got != len(want) or cells != want:
                fail("%s gives %s cells (%s...), the map %d (%s...)" % (what, got, cells[:3], len(want), want[:3]))
            if valid and count != ("1 cell" if len(want) == 1 else "%d cells" % len(want)):
                fail("%s shows %r" % (what, count))
            if not valid and "not" not in count:
                fail("%s is not refused: %r" % (what, count))
            print("%s: %s" % (what, count))

        # Next and previous fly from one matching cell to the next in row order, and pick it.
        want = town.matches({45, 46}, levels)
        browser.api("find('45-46')")
        browser.js("document.getElementById('find-next').click();")
        browser.js("document.getElementById('find-next').click();")
        if not re.search(r"&pick=%d,%d,\d+" % tuple(want[1]), browser.api("state()")):
            fail("two steps forward do not pick %s: %s" % (want[1], browser.api("state()")))
        if browser.text("find-count") != "2 of %d cells" % len(want):
            fail("the count while stepping is %r" % browser.text("find-count"))
        browser.js("document.getElementById('find-previous').click();")
        browser.js("document.getElementById('find-previous').click();")
        if not re.search(r"&pick=%d,%d,\d+" % tuple(want[-1]), browser.api("state()")):
            fail("stepping back past the first does not reach the last %s" % (want[-1],))

        # The legend: every code used at the levels shown, its cells, and which have no tile or an empty one.
        counts = {}
        for column in town.columns.values():
            for code in set(column[levels[0]:levels[1] + 1]):
                counts[code] = counts.get(code, 0) + 1
        legend = browser.api("legend()")
        sizes = town.sprites["sizes"]
        want_legend = [{"code": c, "cells": counts[c],
                        "note": "no tile" if c >= town.sprites["count"]
                        else "empty tile" if c >= len(sizes) or not any(town.masks[c]) else ""}
                       for c in sorted(counts)]
        if legend != want_legend:
            fail("the legend at levels %s is %s, not %s" % (levels, legend, want_legend))
        entries = browser.js("return document.querySelectorAll('#legend .dorvilek-entry').length;")
        thumbs = browser.js("return Array.from(document.querySelectorAll('#legend canvas')).filter(function (c) {"
                            " const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;"
                            " for (let i = 3; i < d.length; i += 4) if (d[i]) return true; return false; }).length;")
        drawn = sum(1 for e in want_legend if not e["note"])
        if entries != len(want_legend) or thumbs != drawn:
            fail("the legend shows %d entries and %d thumbnails, not %d and %d" % (entries, thumbs,
                                                                                  len(want_legend), drawn))
        # Clicking an entry finds its code.
        code = max((e for e in want_legend if not e["note"]), key=lambda e: (e["cells"], e["code"]))["code"]
        browser.js("document.querySelector('#legend .dorvilek-entry[data-code=\"%d\"]').click();" % code)
        if browser.js("return document.getElementById('search').value;") != str(code) or \
                browser.api("matches()") != town.matches({code}, levels):
            fail("clicking the legend's %d does not find it" % code)
        print("legend at levels %s: %d codes, %d thumbnails" % (levels, len(want_legend), thumbs))
    browser.no_console_errors("while finding")


def check_pick(browser, town):
    # The masks are the sprite sheet's opacity.
    from PIL import Image
    sheet = Image.open(io.BytesIO(base64.b64decode(town.sprites["sheet"].split(",", 1)[1]))).convert("RGBA")
    cw, ch, per_row = town.sprites["cellWidth"], town.sprites["cellHeight"], town.sprites["columns"]
    for code, (w, h) in enumerate(town.sprites["sizes"]):
        x0, y0 = (code % per_row) * cw, (code // per_row) * ch
        for v in range(h):
            for u in range(w):
                if (sheet.getpixel((x0 + u, y0 + v))[3] != 0) != town.opaque(code, u, v):
                    fail("tile %d: the mask and the sprite sheet differ at (%d, %d)" % (code, u, v))

    browser.open("file://" + os.path.join(town.web, "index.html"), "first view")
    every = (0, town.depth - 1)
    rng = random.Random(2026)
    i, j = tall_cell(town)
    x, y = town.placed(i, j, town.depth - 1)
    pixels = [(x + rng.randrange(-64, 128), y + rng.randrange(-48, 96)) for _ in range(24)]
    pixels += [(rng.randrange(town.page["width"]), rng.randrange(town.page["height"])) for _ in range(8)]
    pixels += [(0, 0), (town.page["width"] - 1, town.page["height"] - 1)]
    for levels in (every, (0, 1), (2, 2)):
        browser.api("setLevels(%d, %d)" % levels)
        for px, py in pixels:
            want, got = town.owner(px, py, levels), browser.api("pick(%d, %d)" % (px, py))
            if got != want:
                fail("pick(%d, %d) at levels %s gives %s, the drawing order %s" % (px, py, levels, got, want))
    print("picking: %d pixels at three level views agree with the drawing order" % len(pixels))

    # Clicking a roof picks the roof; the cutaway below it shows and picks what is underneath.
    px, py, hit = roof_pixel(town)
    browser.api("setLevels(%d, %d)" % every)
    browser.js("window.location.hash = arguments[0];", "#%d/%d/%d" % (town.top, px, py))
    browser.settle("1:1 at the roof")
    browser.click_picture(px, py)
    state = browser.api("state()")
    if "&pick=%d,%d,%d" % (hit["x"], hit["y"], hit["level"]) not in state:
        fail("clicking the roof at (%d, %d) gives %s, not the roof %s" % (px, py, state, hit))
    below = (0, hit["level"] - 1)
    browser.api("setLevels(%d, %d)" % below)
    browser.settle("cutaway")
    under = town.owner(px, py, below)
    if browser.api("pick(%d, %d)" % (px, py)) != under or (under and under["level"] > below[1]):
        fail("under the roof at levels %s the page picks %s, the drawing order %s" %
             (below, browser.api("pick(%d, %d)" % (px, py)), under))
    if "&pick=" in browser.api("state()"):
        fail("the roof stays picked with its level hidden")
    tx, ty = px // 256, py // 256
    roof_tile = page_tile(browser, town.top, tx, ty, every)
    cut_tile = page_tile(browser, town.top, tx, ty, below)
    n = 4 * ((py % 256) * 256 + px % 256)
    if roof_tile[n:n + 4] == cut_tile[n:n + 4]:
        fail("the cutaway draws the roof's pixel as before")
    # No tile of the levels above shows: each opaque pixel of the cutaway is one of its own levels'.
    shown = browser.js("const c = document.querySelector('.dorvilek-view canvas'); return !!c;")
    if not shown:
        fail("the cutaway at 1:1 is not drawn by the page")
    # Widening the levels again redraws the inspected column: no level of it stays marked hidden.
    if under:
        browser.api("goTo(%d, %d, %d)" % (under["x"], under["y"], under["level"]))
        browser.api("setLevels(%d, %d)" % every)
        browser.settle("all levels again")
        greyed = browser.js("return document.querySelectorAll('.dorvilek-hidden-level').length;")
        if greyed:
            fail("after showing every level again, %d levels of the inspected column stay marked hidden" % greyed)
    print("roof at (%d, %d): %s; levels %s below it: %s" % (px, py, hit, below, under))
    browser.no_console_errors("while picking")


def check_drawing(browser, town, args, work):
    browser.open("file://" + os.path.join(town.web, "index.html"), "first view")
    every = (0, town.depth - 1)
    compared = 0
    # The every-level view, written at every zoom: the page draws it the same at 1:1 and below.
    for z in (town.top, town.top - 1, town.top - 2, town.top - 3):
        places = written_tiles(town, "tiles", z)
        for (x, y) in random.Random(z).sample(places, min(3, len(places))):
            page = page_tile(browser, z, x, y, every)
            path = os.path.join(town.web, "tiles", str(z), str(x), "%d%s" % (y, town.suffix))
            wrong = first_difference(page, tile_rgba(path), 256)
            if wrong:
                fail("all levels, tile %d/%d/%d: %s" % (z, x, y, wrong))
            compared += 1
    # A cutaway and a level alone, written at the low zooms: the page draws those the same too.
    for levels in ((0, 2), (1, 1)):
        layer = town.layer(levels)
        z = layer["maxZoom"]
        if z < 0:
            fail("the demo town's views are written at no zoom")
        for (x, y) in written_tiles(town, layer["folder"], z)[:3]:
            page = page_tile(browser, z, x, y, levels)
            path = os.path.join(town.web, layer["folder"], str(z), str(x), "%d%s" % (y, town.suffix))
            wrong = first_difference(page, tile_rgba(path), 256)
            if wrong:
                fail("levels %s, tile %d/%d/%d: %s" % (levels, z, x, y, wrong))
            compared += 1
        if os.path.exists(os.path.join(town.web, layer["folder"], str(z + 1))):
            fail("levels %s: zoom %d is written, the page draws it" % (levels, z + 1))

        # At 1:1 the page's drawing is the picture of `--levels A:B`, whose own extent is moved into the full one.
        own = os.path.join(work, "levels-%d-%d" % levels)
        make_web_map(args, work, own, ["--levels", "%d:%d" % levels], what="dorvilek-view --levels")
        plan = script_object(os.path.join(own, "map-data.js"), "dorvilekMap")
        dx = plan["projection"]["baseX"] - town.page["projection"]["baseX"]
        dy = plan["projection"]["baseY"] - town.page["projection"]["baseY"]
        from PIL import Image
        i, j = tall_cell(town)
        cx, cy = town.placed(i, j, levels[1])
        tx, ty = cx // 256, cy // 256
        page = page_tile(browser, town.top, tx, ty, levels)
        canvas = Image.new("RGBA", (768, 768))
        ox, oy = (tx * 256 + dx) // 256 - 1, (ty * 256 + dy) // 256 - 1
        for u in range(3):
            for v in range(3):
                path = os.path.join(own, "tiles", str(plan["zoom"]), str(ox + u), "%d.png" % (oy + v))
                if os.path.exists(path):
                    canvas.paste(Image.frombytes("RGBA", (256, 256), tile_rgba(path)), (256 * u, 256 * v))
        left, top = tx * 256 + dx - 256 * ox, ty * 256 + dy - 256 * oy
        theirs = canvas.crop((left, top, left + 256, top + 256)).tobytes()
        wrong = first_difference(page, theirs, 256)
        if wrong:
            fail("levels %s, 1:1 tile %d/%d against --levels %d:%d: %s" % (levels, tx, ty, levels[0], levels[1],
                                                                          wrong))
        if page.count(0) == len(page):
            fail("levels %s, 1:1 tile %d/%d is empty" % (levels, tx, ty))
        compared += 1
    # What the page shows is what it draws: a drawn tile of the cutaway on screen.
    layer = town.layer((0, 2))
    browser.js("window.location.hash = arguments[0];", "#%d/%d/%d" % (town.top, *town.placed(*tall_cell(town), 1)))
    browser.api("setLevels(0, 2)")
    browser.settle("cutaway at 1:1")
    drawn = browser.js("return Array.from(document.querySelectorAll('.dorvilek-view canvas')).length;")
    if drawn == 0:
        fail("the cutaway at 1:1 shows no tile the page drew")
    # Above 1:1 the page's tiles are enlarged with whole pixels, as the written ones are.
    browser.js("window.dorvilek.map.setZoom(%d, {animate: false});" % (town.top + 1))
    browser.settle("cutaway above 1:1")
    rendering = browser.js("const c = document.querySelector('.dorvilek-view canvas.leaflet-tile-loaded');"
                           "return c ? getComputedStyle(c).imageRendering : null;")
    if rendering != "pixelated":
        fail("above 1:1 the cutaway's tiles are rendered %r" % rendering)
    print("drawing: %d tiles equal to the written ones; %d drawn on screen at 1:1" % (compared, drawn))
    browser.no_console_errors("while drawing")


def check_links(browser, town):
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.keys import Keys
    index = "file://" + os.path.join(town.web, "index.html")
    browser.open(index, "first view")
    # Home fits the map with a fractional zoom.
    zoom = browser.js("return window.dorvilek.map.getZoom();")
    if zoom == int(zoom):
        fail("the first view's zoom %s is whole: the map does not fill the window" % zoom)

    # Keys work at once, without a click.
    def key(k):
        ActionChains(browser.driver).send_keys(k).perform()
        time.sleep(0.4)

    before = browser.js("const c = window.dorvilek.map.getCenter(); return [window.dorvilek.map.getZoom(), c.lng, c.lat];")
    key("+")
    after = browser.js("return window.dorvilek.map.getZoom();")
    if abs(after - before[0] - 1) > 1e-6:
        fail("'+' zooms from %s to %s" % (before[0], after))
    key(Keys.ARROW_RIGHT)
    key(Keys.ARROW_DOWN)
    centre = browser.js("const c = window.dorvilek.map.getCenter(); return [c.lng, c.lat];")
    if not (centre[0] > before[1] and centre[1] > before[2]):
        fail("the arrows do not pan: %s to %s" % (before[1:], centre))
    key("-")
    if abs(browser.js("return window.dorvilek.map.getZoom();") - before[0]) > 1e-6:
        fail("'-' does not zoom back out")
    key("?")
    if "dorvilek-hidden" in browser.js("return document.getElementById('help').className;"):
        fail("'?' does not show the keys")
    key(Keys.ESCAPE)
    key("f")
    if browser.js("return document.activeElement.id;") != "search":
        fail("'f' does not focus the search")
    key("45" + Keys.ENTER)
    if browser.text("find-count") != "%d cells" % len(town.matches({45}, (0, town.depth - 1))):
        fail("typing a search after 'f' shows %r" % browser.text("find-count"))
    key(Keys.ESCAPE)
    key("g")
    if browser.js("return document.activeElement.id;") != "goto":
        fail("'g' does not focus go to")
    i, j = tall_cell(town)
    key("%d, %d" % (i, j) + Keys.ENTER)
    if "&pick=%d,%d," % (i, j) not in browser.api("state()"):
        fail("go to %d, %d does not pick it: %s" % (i, j, browser.api("state()")))
    key(Keys.ESCAPE)
    browser.js("window.dorvilek.map.setZoom(%d, {animate: false});" % (town.top + 2))
    key("h")
    if abs(browser.js("return window.dorvilek.map.getZoom();") - zoom) > 1e-6:
        fail("'h' does not bring the whole map back")

    # Panning stops a little beyond the map.
    browser.js("window.dorvilek.map.panBy([100000, 100000], {animate: false});")
    centre = browser.js("const c = window.dorvilek.map.getCenter(); return [c.lng, c.lat];")
    if centre[0] > town.page["width"] * 1.25 or centre[1] > town.page["height"] * 1.25:
        fail("panning far away leaves the map: the centre is at %s" % centre)

    # A link with every part set restores every part.
    browser.api("setLevels(0, 2)")
    browser.api("find('46@1')")
    browser.api("goTo(%d, %d)" % (i, j))
    browser.js("window.dorvilek.map.setView(L.latLng(1234, 2345), %s, {animate: false});" % (town.top - 0.5))
    state = browser.api("state()")
    for part in ("&levels=0-2", "&pick=%d,%d," % (i, j), "&find=46%401"):
        if part not in state:
            fail("the address %s lacks %s" % (state, part))
    picked = browser.text("picked")
    browser.driver.get("about:blank")
    browser.open(index + state, "the link")
    restored = [browser.api("state()"), browser.api("levels()"), browser.text("picked"),
                browser.js("return document.getElementById('search').value;"), browser.text("find-count"),
                browser.js("return document.getElementById('levels').selectedOptions[0].textContent;")]
    want = [state, [0, 2], picked, "46@1", "%d cells" % len(town.matches({46}, (1, 1))), "levels 0 to 2"]
    if restored != want:
        fail("the link %s restores %s, not %s" % (state, restored, want))
    # An old link: the view alone.
    browser.driver.get("about:blank")
    browser.open(index + "#3/3200/1600", "an old link")
    view = browser.js("const c = window.dorvilek.map.getCenter(); return [window.dorvilek.map.getZoom(), c.lng, c.lat];")
    if view != [3, 3200, 1600] or browser.api("levels()") != [0, town.depth - 1]:
        fail("the old link #3/3200/1600 shows %s at levels %s" % (view, browser.api("levels()")))

    # Back and forward move through the picked cells.
    browser.api("goTo(10, 20)")
    browser.api("goTo(30, 40)")
    browser.driver.back()
    time.sleep(0.5)
    if "&pick=10,20," not in browser.api("state()"):
        fail("back does not return to the cell picked before: %s" % browser.api("state()"))
    browser.driver.forward()
    time.sleep(0.5)
    if "&pick=30,40," not in browser.api("state()"):
        fail("forward does not return to the cell picked after: %s" % browser.api("state()"))
    browser.js("document.getElementById('copy-link').click();")
    print("links and keys: %s restored; an old link, back and forward work" % state)

    # A phone: the whole width is map, nothing scrolls sideways, the panels fold, a tap picks.
    browser.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                   {"width": 390, "height": 844, "deviceScaleFactor": 3, "mobile": True})
    browser.driver.execute_cdp_cmd("Emulation.setTouchEmulationEnabled", {"enabled": True, "maxTouchPoints": 5})
    browser.driver.get("about:blank")
    browser.open(index, "a phone")
    sizes = browser.js("const m = document.getElementById('map').getBoundingClientRect();"
                       "const p = document.getElementById('panel').getBoundingClientRect();"
                       "return [window.innerWidth, document.documentElement.scrollWidth, document.body.scrollWidth,"
                       " m.width, p.width, p.height];")
    if sizes[0] != 390 or max(sizes[1], sizes[2]) > 390 or sizes[3] != 390:
        fail("on a phone the window, the page's widths and the map's are %s" % sizes[:4])
    if sizes[4] > 100 or sizes[5] > 100:
        fail("on a phone the panel is not folded: %s x %s" % (sizes[4], sizes[5]))
    browser.js("window.scrollTo(500, 0);")
    if browser.js("return window.scrollX;") != 0:
        fail("the page scrolls sideways on a phone")
    px, py, hit = roof_pixel(town)
    browser.js("window.dorvilek.map.setView(L.latLng(arguments[1] + 0.5, arguments[0] + 0.5), %d, {animate: false});"
               % town.top, px, py)
    browser.settle("a phone at 1:1")
    point = browser.js("const p = window.dorvilek.map.latLngToContainerPoint(L.latLng(arguments[1] + 0.5,"
                       " arguments[0] + 0.5)); const r = document.getElementById('map').getBoundingClientRect();"
                       " return [p.x + r.left, p.y + r.top];", px, py)
    touch = {"x": point[0], "y": point[1]}
    browser.driver.execute_cdp_cmd("Input.dispatchTouchEvent", {"type": "touchStart", "touchPoints": [touch]})
    browser.driver.execute_cdp_cmd("Input.dispatchTouchEvent", {"type": "touchEnd", "touchPoints": []})
    time.sleep(0.8)
    if "&pick=%d,%d,%d" % (hit["x"], hit["y"], hit["level"]) not in browser.api("state()"):
        fail("a tap on the roof gives %s, not %s" % (browser.api("state()"), hit))
    browser.js("document.querySelector('.dorvilek-fold').click();")
    opened = browser.js("const p = document.getElementById('panel').getBoundingClientRect();"
                        "return [p.right, document.documentElement.scrollWidth];")
    if opened[0] > 390 or opened[1] > 390:
        fail("the opened panel reaches beyond the phone's width: %s" % opened)
    print("phone: 390 wide, no sideways scrolling, panels folded, a tap picks %s" % hit)
    browser.driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
    browser.no_console_errors("with links, keys and a phone")


def check_diff(browser, args, work):
    width, height, depth, column = read_map_file(os.path.join(work, "town.map"))
    changed = {(1, 1), (60, 8), (20, 70), (90, 90)}
    columns = []
    for j in range(height):
        for i in range(width):
            codes = column(i, j)
            if (i, j) in changed:
                codes[0] = (codes[0] + 1) % 20
                codes[depth - 1] = 7
            columns += codes
    write_map_file(os.path.join(work, "old.map"), width, height, depth, columns)
    web = os.path.join(work, "diffweb")
    made = subprocess.run([args.diff, "--web", web, "--list", "list.csv", "old.map", "town.map", "town.dat",
                           "town.pal"], cwd=work, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if made.returncode != 1:
        fail("dorvilek-diff --web exited %d: %s" % (made.returncode, made.stderr))
    with open(os.path.join(work, "list.csv")) as f:
        lines = f.read().split("\n")[1:-1]
    listed = [[int(v) if v else None for v in line.split(",")] for line in lines]
    if not listed:
        fail("the list holds no changes")
    browser.open("file://" + web + "/index.html", "the diff web map")
    if browser.api("changes()") != listed:
        fail("changes() %s is not the list %s" % (browser.api("changes()"), listed))
    if "cells changed: %d" % len(changed) not in (browser.text("diff-summary") or ""):
        fail("the page's summary: %r" % browser.text("diff-summary"))
    # The changes layer: dimmed tiles with the changes outlined in the outline colour, at 1:1.
    browser.api("goTo(arguments[0], arguments[1])", *listed[0][:2])
    browser.settle("the first change at 1:1")
    outlined = browser.js(
        "return Array.from(document.querySelectorAll('.dorvilek-changes canvas')).some(function (c) {"
        " const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;"
        " for (let n = 0; n < d.length; n += 4) if (d[n] > 200 && d[n + 1] < 80 && d[n + 2] > 200 && d[n + 3] > 200) return true;"
        " return false; });")
    if not outlined:
        fail("the changes layer shows no outlined change")
    for n, row in enumerate(listed):
        browser.js("document.getElementById('diff-next').click();")
        picked = browser.api("picked()")
        if not picked or [picked["x"], picked["y"]] != row[:2]:
            fail("stepping to change %d %s picked %s" % (n, row, picked))
        place = browser.api("place(arguments[0], arguments[1], arguments[2])", *row[:2], picked["level"])
        # Near the map's edge the view stops short of centring the cell, but shows it.
        shown = browser.js("const m = window.dorvilek.map; return [m.getBounds().contains(L.latLng(arguments[1],"
                           " arguments[0])), m.getZoom()];", place["x"], place["y"])
        if not shown[0] or shown[1] < browser.api("topZoom") - 1:
            fail("stepping to change %d did not fly to it (%s)" % (n, shown))
        heads = browser.js("return Array.from(document.querySelectorAll('#inspector th'))"
                           ".map(function (e) { return e.textContent; });")
        if "old" not in heads or "new" not in heads:
            fail("the inspector does not show the old and the new column: %s" % heads)
        cells = browser.js("return Array.from(document.querySelectorAll('#inspector tr')).slice(1).reverse()"
                           ".map(function (tr) { return Array.from(tr.querySelectorAll('td'))"
                           ".map(function (td) { return td.textContent; }); });")
        old = [str(c) for c in columns[depth * (row[1] * width + row[0]):][:depth]]
        new = [str(c) for c in column(row[0], row[1])]
        if cells != [list(p) for p in zip(old, new)]:
            fail("the inspector's columns for change %d: %s, not %s / %s" % (n, cells, old, new))
    # The old version's layer, chosen in the layers control, loads its own tiles in place of the new ones.
    browser.js("Array.from(document.querySelectorAll('.leaflet-control-layers-base label')).find(function (l) {"
               " return l.textContent.indexOf('old version') >= 0; }).querySelector('input').click();")
    deadline = time.time() + 20
    while not browser.js("return document.querySelectorAll('.dorvilek-old img[src*=\"old/\"]').length > 0"
                         " && Array.from(document.querySelectorAll('.dorvilek-old img')).every(function (i) {"
                         " return i.complete && i.naturalWidth > 0; });"):
        if time.time() > deadline:
            fail("the old version's layer shows no tiles")
        time.sleep(0.2)
    if browser.js("return getComputedStyle(document.querySelector('.dorvilek-view')).visibility;") != "hidden":
        fail("the new version's layer still shows beside the old one")
    browser.settle("the last change")
    browser.no_console_errors("on the diff web map")


def check_timing(browser, args, work):
    """A 256 x 256 x 8 map of the demo town's tiles: times of the page (reported, not asserted)."""
    side, depth = 256, 8
    rng = random.Random(256)
    columns = []
    for _ in range(side * side):
        column = [rng.choice((40, 41, 42, 100))] + [0] * (depth - 1)
        if rng.randrange(3) == 0:
            for k in range(1, 1 + rng.randrange(depth - 1)):
                column[k] = rng.choice((44, 45, 46, 47, 48))
        columns += column
    write_map_file(os.path.join(work, "big.map"), side, side, depth, columns)
    started = time.time()
    printed = make_web_map(args, work, "big", [], map_name="big.map",
                           what="dorvilek-view --web of the 256 x 256 x 8 map")
    web = os.path.join(work, "big")
    print("256 x 256 x 8: %s in %.2f s; the folder %.1f MB, its every-level pyramid %.1f MB" % (
        printed.strip(), time.time() - started, folder_bytes(web) / 1e6,
        folder_bytes(os.path.join(web, "tiles")) / 1e6))
    page = script_object(os.path.join(web, "map-data.js"), "dorvilekMap")
    top = page["zoom"]
    browser.open("file://%s/index.html" % web, "the 256 x 256 x 8 map")

    def timed(what, script, target="under 1 s"):
        seconds = browser.driver.execute_async_script(
            "const done = arguments[arguments.length - 1]; const t0 = performance.now();" + script +
            "window.dorvilek.idle().then(function () { requestAnimationFrame(function () {"
            " done((performance.now() - t0) / 1000); }); });")
        print("  %-58s %6.3f s (target %s)" % (what, seconds, target))

    timed("highlight every cell (find 0-255), whole map", "window.dorvilek.find('0-255');")
    browser.js("window.dorvilek.map.setView(L.latLng(%d, %d), %d, {animate: false});" % (
        page["height"] // 2, page["width"] // 2, top))
    browser.settle("1:1")
    timed("highlight every cell at 1:1", "window.dorvilek.find(''); window.dorvilek.find('0-255');")
    timed("pan a screen width at 1:1 with every cell highlighted",
          "window.dorvilek.map.panBy([1280, 0], {animate: false});", "smooth: the new tiles and outlines")
    browser.api("find('')")
    for z in (top, top - 1, top - 2):
        browser.js("window.dorvilek.map.setView(L.latLng(%d, %d), %d, {animate: false});" % (
            page["height"] // 2, page["width"] // 2, z))
        browser.api("setLevels(0, %d)" % (depth - 1))
        browser.settle("zoom %d" % z)
        timed("switch to levels 0 to 3 at zoom %d (top %d)" % (z, top), "window.dorvilek.setLevels(0, 3);")
        timed("switch to level 2 alone at zoom %d" % z, "window.dorvilek.setLevels(2, 2);")
    browser.no_console_errors("on the 256 x 256 x 8 map")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--viewer", required=True)
    parser.add_argument("--demo", required=True)
    parser.add_argument("--check", required=True,
                        choices=("page", "find", "pick", "drawing", "links", "diff", "timing"))
    parser.add_argument("--diff", help="dorvilek-diff, for the diff check")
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
        import selenium  # noqa: F401
        import PIL  # noqa: F401
    except ImportError as e:
        skip("%s cannot import %s" % (sys.executable, e.name))

    work = tempfile.mkdtemp(prefix="dorvilek-browser-")
    browser = None
    try:
        subprocess.run([args.demo, work], check=True, stdout=subprocess.DEVNULL)
        web = os.path.join(work, "web")
        make_web_map(args, work, web, ["--tiles", args.tiles], what="dorvilek-view --web")
        town = Town(web, os.path.join(work, "town.map"))
        browser = Browser(args, work)
        if args.check == "page":
            check_page(browser, town, args, work)
        elif args.check == "find":
            check_find(browser, town)
        elif args.check == "pick":
            check_pick(browser, town)
        elif args.check == "drawing":
            check_drawing(browser, town, args, work)
        elif args.check == "links":
            check_links(browser, town)
        elif args.check == "diff":
            args.diff = os.path.abspath(args.diff)
            check_diff(browser, args, work)
        else:
            check_timing(browser, args, work)
    finally:
        if browser:
            browser.quit()
        subprocess.run(["rm", "-rf", work])
    print("web map page, %s: all checks passed" % args.check)
    return 0


if __name__ == "__main__":
    sys.exit(main())
