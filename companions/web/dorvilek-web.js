// The web map's page: the tile pyramids on a Leaflet map, and the tools around them: find, legend,
// picking, the level control, go to, links that keep the whole view, and a scripting interface
// (window.dorvilek). Positions are pixels of the 1:1 picture, x right and y down.
//
// The data comes in scripts, since a page opened from disk may not fetch: map-data.js (the picture, the
// projection, the map's columns and the level views), tiles.js (which tiles of each view were written) and
// sprites.js (the tile set as a sprite sheet and a bit a pixel of each tile's opacity). A level view whose
// close zooms were not written is drawn here from the sprite sheet, tile by tile, in the renderer's order
// (map column by map column, row by row, levels upward); below 1:1 each zoom is the one above halved, each
// pixel the alpha-weighted average of four, as the tile pyramid makes them.
(function () {
    'use strict';
    const data = window.dorvilekMap;
    const bitmaps = window.dorvilekTiles || {};
    const sprites = window.dorvilekSprites || null;
    const suffixes = window.dorvilekTileSuffix || {};
    const top = data.zoom;
    const tileSize = data.tileSize;
    const area = data.map;
    const iso = data.view === 'iso';
    const schematic = data.view === 'schematic';
    const cellView = iso || schematic;  // the views drawn cell by cell, where a pixel names a cell

    function decode(text) {
        const raw = atob(text || '');
        const bytes = new Uint8Array(raw.length);
        for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
        return bytes;
    }

    const columns = decode(data.columns);
    const depth = area.depth;

    // ---- The map's geometry ----------------------------------------------------------------------

    const proj = data.projection || null;
    const tw = proj ? proj.tileWidth : 0, th = proj ? proj.tileHeight : 0;
    const levelHeight = Math.trunc(th / 3);
    const halfW = Math.trunc(tw / 2), halfH = Math.trunc(th / 3);

    function cellX(i, j) {
        return Math.trunc(i * tw / 2) + proj.baseX - Math.trunc((proj.shift + j) * tw / 2);
    }
    function cellY(sum) {
        return Math.trunc(sum * th / 3) + proj.baseY;
    }
    function inside(i, j) {
        return i >= 0 && j >= 0 && i < area.width && j < area.height;
    }
    function codeAt(i, j, k) {
        return columns[depth * (j * area.width + i) + k];
    }
    function columnOf(i, j) {
        const at = depth * (j * area.width + i);
        return Array.from(columns.subarray(at, at + depth));
    }

    // The tiles of the sprite sheet: their sizes, where their masks start, and whether they draw anything.
    const drawable = sprites ? sprites.sizes.length : 0;
    const masks = sprites ? decode(sprites.masks) : new Uint8Array(0);
    const maskStart = new Int32Array(drawable + 1);
    const tileEmpty = new Uint8Array(drawable);
    for (let t = 0; t < drawable; t++) {
        const size = sprites.sizes[t];
        const bytes = (size[0] * size[1] + 7) >> 3;
        maskStart[t + 1] = maskStart[t] + bytes;
        let any = false;
        for (let b = maskStart[t]; b < maskStart[t + 1] && !any; b++) any = masks[b] !== 0;
        tileEmpty[t] = any ? 0 : 1;
    }
    function opaqueAt(code, u, v) {
        const size = sprites.sizes[code];
        const n = v * size[0] + u;
        return ((masks[maskStart[code] + (n >> 3)] >> (n & 7)) & 1) === 1;
    }
    const spriteW = sprites ? sprites.cellWidth : 0, spriteH = sprites ? sprites.cellHeight : 0;

    // The cell sums whose row lies strictly between lo and hi: rows grow with the sum.
    function sumsBetween(lo, hi) {
        const sums = area.width + area.height - 1;
        let a = 0, b = sums;
        while (a < b) {
            const m = (a + b) >> 1;
            if (cellY(m) <= lo) a = m + 1; else b = m;
        }
        const first = a;
        b = sums;
        while (a < b) {
            const m = (a + b) >> 1;
            if (cellY(m) < hi) a = m + 1; else b = m;
        }
        return [first, a - 1];
    }

    // Calls visit(i, j, k, x, y) for every level in [a, b] of every cell whose box of w x h pixels, its
    // top-left at the level's tile position, meets the rectangle [x0, x1) x [y0, y1), in drawing order.
    function eachPlaced(x0, y0, x1, y1, a, b, w, h, visit) {
        if (!proj || tw <= 0 || th <= 0) return;
        const sums = sumsBetween(y0 - h + a * levelHeight, y1 + b * levelHeight);
        if (sums[0] > sums[1]) return;
        // cellX is (i - j) * tw / 2 + baseX - shift * tw / 2 within a pixel.
        const dLo = Math.floor((x0 - w - proj.baseX - 1) * 2 / tw + proj.shift) - 1;
        const dHi = Math.ceil((x1 - proj.baseX + 1) * 2 / tw + proj.shift) + 1;
        const iFirst = Math.max(0, sums[0] - (area.height - 1)), iLast = Math.min(area.width - 1, sums[1]);
        for (let i = iFirst; i <= iLast; i++) {
            const jFirst = Math.max(0, sums[0] - i, i - dHi), jLast = Math.min(area.height - 1, sums[1] - i, i - dLo);
            for (let j = jFirst; j <= jLast; j++) {
                const x = cellX(i, j);
                if (x >= x1 || x + w <= x0) continue;
                const y = cellY(i + j);
                for (let k = a; k <= b; k++) {
                    const ty = y - k * levelHeight;
                    if (ty < y1 && ty + h > y0) visit(i, j, k, x, ty);
                }
            }
        }
    }

    // The ground diamond of cell (i, j) lifted to level k: its centre, half-width and half-height.
    function footprint(i, j, k) {
        if (schematic) return null;
        return [cellX(i, j) + halfW, cellY(i + j) + th - halfH - k * levelHeight];
    }

    // ---- The level views --------------------------------------------------------------------------

    const views = data.layers.map(function (layer) {
        return {
            name: layer.name,
            folder: layer.folder,
            levels: layer.levels || data.levels,
            maxZoom: layer.maxZoom === undefined ? top : layer.maxZoom,
            url: layer.folder + '/{z}/{x}/{y}' + (suffixes[layer.folder] || '.png'),
            bits: (bitmaps[layer.folder] || []).map(decode)
        };
    });
    let current = views[0];

    function findView(a, b) {
        for (const v of views) {
            if (v.levels[0] === a && v.levels[1] === b) return v;
        }
        return null;
    }

    // Each zoom below 1:1 halves the one above, rounding up.
    const grids = [];
    for (let z = 0; z <= top; z++) {
        let w = data.width, h = data.height;
        for (let s = z; s < top; s++) {
            w = Math.ceil(w / 2);
            h = Math.ceil(h / 2);
        }
        grids.push({columns: Math.ceil(w / tileSize), rows: Math.ceil(h / tileSize)});
    }
    function written(view, c) {
        const bits = view.bits[c.z], grid = grids[c.z];
        if (!bits || c.x < 0 || c.y < 0 || c.x >= grid.columns || c.y >= grid.rows) return false;
        const n = c.x + grid.columns * c.y;
        return ((bits[n >> 3] >> (n & 7)) & 1) === 1;
    }

    // The sprite sheet, loaded once.
    let sheet = null;
    const sheetReady = new Promise(function (resolve) {
        if (!sprites || !sprites.sheet) {
            resolve(null);
            return;
        }
        const img = new Image();
        img.onload = function () {
            sheet = img;
            resolve(img);
        };
        img.onerror = function () {
            resolve(null);
        };
        img.src = sprites.sheet;
    });

    const scratch = {};
    function scratchCanvas(side) {
        if (!scratch[side]) {
            const c = document.createElement('canvas');
            c.width = c.height = side;
            scratch[side] = {canvas: c, context: c.getContext('2d', {willReadFrequently: true})};
        }
        return scratch[side];
    }

    // Draws the view's levels for the 1:1 pixels [x0, x0 + side)^2 into the context.
    function drawRegion(context, x0, y0, side, levels) {
        context.clearRect(0, 0, side, side);
        if (!sheet) return;
        const cols = sprites.columns;
        eachPlaced(x0, y0, x0 + side, y0 + side, levels[0], levels[1], spriteW, spriteH, function (i, j, k, x, y) {
            const code = codeAt(i, j, k);
            if (code >= drawable || tileEmpty[code]) return;
            const size = sprites.sizes[code];
            if (x >= x0 + side || x + size[0] <= x0 || y >= y0 + side || y + size[1] <= y0) return;
            context.drawImage(sheet, (code % cols) * spriteW, Math.floor(code / cols) * spriteH, size[0], size[1],
                              x - x0, y - y0, size[0], size[1]);
        });
    }

    // One zoom down: each pixel the alpha-weighted average of the four above it, rounded as the pyramid does.
    function halve(src, side) {
        const half = side >> 1;
        const out = new Uint8ClampedArray(half * half * 4);
        const stride = side * 4;
        for (let y = 0; y < half; y++) {
            let p = 2 * y * stride, o = y * half * 4;
            for (let x = 0; x < half; x++, p += 8, o += 4) {
                const q = p + stride;
                const a0 = src[p + 3], a1 = src[p + 7], a2 = src[q + 3], a3 = src[q + 7];
                const alphas = a0 + a1 + a2 + a3;
                if (alphas === 1020) {
                    out[o] = (src[p] + src[p + 4] + src[q] + src[q + 4] + 2) >> 2;
                    out[o + 1] = (src[p + 1] + src[p + 5] + src[q + 1] + src[q + 5] + 2) >> 2;
                    out[o + 2] = (src[p + 2] + src[p + 6] + src[q + 2] + src[q + 6] + 2) >> 2;
                    out[o + 3] = 255;
                } else if (alphas !== 0) {
                    for (let c = 0; c < 3; c++) {
                        const weighted = src[p + c] * a0 + src[p + 4 + c] * a1 + src[q + c] * a2 + src[q + 4 + c] * a3;
                        out[o + c] = Math.floor((weighted + (alphas >> 1)) / alphas);
                    }
                    out[o + 3] = (alphas + 2) >> 2;
                }
            }
        }
        return out;
    }

    // The pixels of tile (z, x, y) of a view as the page draws it: RGBA, tileSize^2.
    function tilePixels(z, x, y, levels) {
        const steps = Math.max(0, top - z);
        const side = tileSize << steps;
        const s = scratchCanvas(side);
        drawRegion(s.context, x * side, y * side, side, levels);
        let pixels = s.context.getImageData(0, 0, side, side).data;
        for (let k = 0, w = side; k < steps; k++, w >>= 1) pixels = halve(pixels, w);
        return pixels;
    }

    function drawTileInto(canvas, c, levels) {
        const context = canvas.getContext('2d');
        if (c.z >= top) {
            // 1:1: the sprites straight into the tile.
            drawRegion(context, c.x * tileSize, c.y * tileSize, tileSize, levels);
            return;
        }
        context.putImageData(new ImageData(tilePixels(c.z, c.x, c.y, levels), tileSize, tileSize), 0, 0);
    }

    // The level views' layer: the written tiles where there are any, the page's own drawing above them.
    const ViewLayer = L.GridLayer.extend({
        createTile: function (c, done) {
            const view = this.options.view;
            if (c.z <= view.maxZoom || !sprites) {
                if (!written(view, c)) {
                    const blank = document.createElement('div');
                    L.Util.requestAnimFrame(function () { done(null, blank); });
                    return blank;
                }
                const img = document.createElement('img');
                img.alt = '';
                img.onload = function () { done(null, img); };
                img.onerror = function (e) { done(e, img); };
                img.src = L.Util.template(view.url, {z: c.z, x: c.x, y: c.y});
                return img;
            }
            const canvas = document.createElement('canvas');
            canvas.width = canvas.height = tileSize;
            sheetReady.then(function () {
                setTimeout(function () {
                    drawTileInto(canvas, c, view.levels);
                    done(null, canvas);
                }, 0);
            });
            return canvas;
        }
    });

    // ---- The map ----------------------------------------------------------------------------------

    const factor = 1 / Math.pow(2, top);
    const crs = L.extend({}, L.CRS.Simple, {transformation: new L.Transformation(factor, 0, factor, 0)});
    const element = document.getElementById('map');
    element.style.background = data.background;
    document.title = data.title + ' \u2014 dorvilek web map';
    const bounds = L.latLngBounds(L.latLng(0, 0), L.latLng(data.height, data.width));
    const maxZoom = top + 3;
    const map = L.map(element, {
        crs: crs, minZoom: -4, maxZoom: maxZoom, zoomSnap: 0, zoomDelta: 1, wheelPxPerZoomLevel: 120,
        attributionControl: false, keyboard: false, zoomControl: false,
        maxBounds: bounds.pad(0.15), maxBoundsViscosity: 1.0
    });
    L.control.zoom({position: 'topleft'}).addTo(map);

    function layerOf(view) {
        if (!view.layer) {
            view.layer = new ViewLayer({
                view: view, tileSize: tileSize, minZoom: -4, maxZoom: maxZoom, maxNativeZoom: top,
                minNativeZoom: 0, noWrap: true, bounds: bounds, keepBuffer: 1, className: 'dorvilek-view'
            });
        }
        return view.layer;
    }
    layerOf(current).addTo(map);

    function crisp() {
        element.classList.toggle('dorvilek-crisp', map.getZoom() > top + 1e-9);
    }
    map.on('zoomend', crisp);

    function home() {
        map.fitBounds(bounds, {animate: false, padding: [4, 4]});
    }

    // ---- The highlight: one canvas layer with the outlines of the found cells and the picked one -------

    let matchLevels = null;  // per cell and level: 1 where the level is shown and its code matches
    let matchAny = null;     // per cell: 1 where any level matches
    let matchList = [];      // matching cells, row order
    let matchAt = -1;
    let picked = null;       // {x, y, level, code}

    const HighlightLayer = L.GridLayer.extend({
        createTile: function (c) {
            const canvas = document.createElement('canvas');
            canvas.width = canvas.height = tileSize;
            drawHighlight(canvas.getContext('2d'), c);
            return canvas;
        }
    });
    const highlight = new HighlightLayer({tileSize: tileSize, minZoom: -4, maxZoom: maxZoom, noWrap: true,
                                          bounds: bounds, pane: 'overlayPane', keepBuffer: 1,
                                          className: 'dorvilek-highlight'});
    highlight.addTo(map);

    // Outlines are stroked a few hundred at a time: one path of thousands of outlines strokes far slower
    // than its parts. Outlines a few pixels across are marked with a dot instead.
    const strokeBatch = 400;

    function drawHighlight(context, c) {
        const scale = Math.pow(2, c.z - top);
        const x0 = c.x * tileSize / scale, y0 = c.y * tileSize / scale, side = tileSize / scale;
        const hw = (schematic ? data.cell / 2 : halfW) * scale, hh = (schematic ? data.cell / 2 : halfH) * scale;
        const centres = [];  // x, y of each outline in the tile's pixels
        function add(i, j, k) {
            if (schematic) {
                centres.push(((i + 0.5) * data.cell - x0) * scale, ((j + 0.5) * data.cell - y0) * scale);
                return;
            }
            const f = footprint(i, j, k);
            centres.push((f[0] - x0) * scale, (f[1] - y0) * scale);
        }
        function outline(path, cx, cy) {
            if (schematic) {
                path.rect(cx - hw, cy - hh, 2 * hw, 2 * hh);
                return;
            }
            path.moveTo(cx - hw, cy);
            path.lineTo(cx, cy - hh);
            path.lineTo(cx + hw, cy);
            path.lineTo(cx, cy + hh);
            path.closePath();
        }
        function stroke(list, dark, light, width) {
            if (hw < 3) {
                // Thousands of dots are set in the tile's pixels at once: a rectangle each is far slower.
                const r = Math.max(1, Math.round(width / 2));
                const image = context.getImageData(0, 0, tileSize, tileSize);
                const px = image.data;
                const rgb = [1, 3, 5].map(function (k) { return parseInt(light.slice(k, k + 2), 16); });
                for (let n = 0; n < list.length; n += 2) {
                    const x0 = Math.round(list[n]) - r, y0 = Math.round(list[n + 1]) - r;
                    for (let y = Math.max(0, y0); y < Math.min(tileSize, y0 + 2 * r); y++) {
                        for (let x = Math.max(0, x0); x < Math.min(tileSize, x0 + 2 * r); x++) {
                            const o = 4 * (y * tileSize + x);
                            px[o] = rgb[0];
                            px[o + 1] = rgb[1];
                            px[o + 2] = rgb[2];
                            px[o + 3] = 255;
                        }
                    }
                }
                context.putImageData(image, 0, 0);
                return;
            }
            context.lineJoin = 'round';
            for (const pass of [[dark, width + 2], [light, width]]) {
                context.strokeStyle = pass[0];
                context.lineWidth = pass[1];
                for (let n = 0; n < list.length; n += 2 * strokeBatch) {
                    context.beginPath();
                    for (let m = n; m < Math.min(list.length, n + 2 * strokeBatch); m += 2) outline(context, list[m], list[m + 1]);
                    context.stroke();
                }
            }
        }
        if (matchLevels) {
            if (schematic) {
                const s = data.cell;
                const i0 = Math.max(0, Math.floor(x0 / s)), i1 = Math.min(area.width - 1, Math.floor((x0 + side) / s));
                const j0 = Math.max(0, Math.floor(y0 / s)), j1 = Math.min(area.height - 1, Math.floor((y0 + side) / s));
                for (let j = j0; j <= j1; j++) {
                    for (let i = i0; i <= i1; i++) {
                        if (matchAny[j * area.width + i]) add(i, j, 0);
                    }
                }
            } else {
                const levels = current.levels;
                eachPlaced(x0, y0, x0 + side, y0 + side, levels[0], levels[1], tw + 1, th + 1, function (i, j, k) {
                    if (matchLevels[depth * (j * area.width + i) + k]) add(i, j, k);
                });
            }
        }
        stroke(centres, 'rgba(0, 0, 0, 0.8)', '#ffe000', 1.5);
        if (picked) {
            centres.length = 0;
            add(picked.x, picked.y, picked.level);
            stroke(centres, 'rgba(0, 0, 0, 0.9)', '#ff2db4', 2);
        }
    }

    // ---- Find ---------------------------------------------------------------------------------------

    // "124", "120-130", "4,7,124", each optionally "@level": the codes as 256 flags and the level or -1;
    // null when the text is none of these.
    function parseQuery(text) {
        const m = /^\s*([0-9,\-\s]+?)\s*(?:@\s*(\d+))?\s*$/.exec(text);
        if (!m) return null;
        const codes = new Uint8Array(256);
        let count = 0;
        for (const part of m[1].split(',')) {
            const r = /^\s*(\d+)\s*(?:-\s*(\d+)\s*)?$/.exec(part);
            if (!r) return null;
            const a = Number(r[1]), b = r[2] === undefined ? a : Number(r[2]);
            if (a > 255 || b > 255 || a > b) return null;
            for (let c = a; c <= b; c++) codes[c] = 1;
            count++;
        }
        if (count === 0) return null;
        return {codes: codes, level: m[2] === undefined ? -1 : Number(m[2])};
    }

    let searchText = '';

    function runFind(text) {
        searchText = (text || '').trim();
        matchLevels = null;
        matchAny = null;
        matchList = [];
        matchAt = -1;
        const query = searchText ? parseQuery(searchText) : null;
        if (query) {
            const levels = current.levels;
            const a = query.level >= 0 ? Math.max(levels[0], query.level) : levels[0];
            const b = query.level >= 0 ? Math.min(levels[1], query.level) : levels[1];
            const cells = area.width * area.height;
            matchLevels = new Uint8Array(cells * depth);
            matchAny = new Uint8Array(cells);
            for (let j = 0; j < area.height; j++) {
                for (let i = 0; i < area.width; i++) {
                    const n = j * area.width + i, at = depth * n;
                    for (let k = a; k <= b; k++) {
                        if (query.codes[columns[at + k]]) matchLevels[at + k] = matchAny[n] = 1;
                    }
                    if (matchAny[n]) matchList.push([i, j]);
                }
            }
        }
        ui.count.textContent = !searchText ? '' : !query ? 'not a code, range or list'
            : matchList.length === 1 ? '1 cell' : matchList.length + ' cells';
        if (ui.search.value.trim() !== searchText) ui.search.value = searchText;
        highlight.redraw();
        return matchList.length;
    }

    function step(by) {
        if (matchList.length === 0) return;
        matchAt = (matchAt + by + matchList.length) % matchList.length;
        const cell = matchList[matchAt];
        const at = depth * (cell[1] * area.width + cell[0]);
        let level = current.levels[0];
        while (level < current.levels[1] && !matchLevels[at + level]) level++;
        goTo(cell[0], cell[1], level);
        ui.count.textContent = (matchAt + 1) + ' of ' + matchList.length + ' cells';
    }

    // ---- Picking --------------------------------------------------------------------------------------

    // The tile visible at pixel (px, py) of the 1:1 picture with the levels shown: {x, y, level, code}.
    function pickAt(px, py) {
        px = Math.floor(px);
        py = Math.floor(py);
        const levels = current.levels;
        if (schematic) {
            const i = Math.floor(px / data.cell), j = Math.floor(py / data.cell);
            if (!inside(i, j)) return null;
            let level = levels[0];
            for (let k = levels[1]; k >= levels[0]; k--) {
                if (codeAt(i, j, k) !== 0) {
                    level = k;
                    break;
                }
            }
            return {x: i, y: j, level: level, code: codeAt(i, j, level)};
        }
        if (!iso || !sprites) return null;
        let hit = null;
        eachPlaced(px, py, px + 1, py + 1, levels[0], levels[1], spriteW, spriteH, function (i, j, k, x, y) {
            const code = codeAt(i, j, k);
            if (code >= drawable) return;
            const size = sprites.sizes[code];
            const u = px - x, v = py - y;
            if (u < 0 || v < 0 || u >= size[0] || v >= size[1]) return;
            if (opaqueAt(code, u, v)) hit = {x: i, y: j, level: k, code: code};
        });
        return hit;
    }

    function showPicked(record) {
        picked = record;
        highlight.redraw();
        inspector.show(record);
    }

    // ---- The address: #z/x/y, then &levels=a-b, &pick=x,y,level and &find=query ------------------------

    function stateText() {
        const c = map.getCenter();
        const z = Math.round(map.getZoom() * 100) / 100;
        let hash = '#' + z + '/' + Math.round(c.lng) + '/' + Math.round(c.lat);
        if (current !== views[0]) hash += '&levels=' + current.levels[0] + '-' + current.levels[1];
        if (picked) hash += '&pick=' + picked.x + ',' + picked.y + ',' + picked.level;
        if (searchText) hash += '&find=' + encodeURIComponent(searchText);
        return hash;
    }

    let lastHash = '';
    function writeAddress(push) {
        const hash = stateText();
        if (hash === window.location.hash) {
            lastHash = hash;
            return;
        }
        lastHash = hash;
        try {
            if (push) window.history.pushState(null, '', hash);
            else window.history.replaceState(null, '', hash);
        } catch (e) {
            window.location.replace(hash);
        }
    }

    // Restores everything the address names; false when it names no view.
    function readAddress() {
        const hash = window.location.hash;
        if (hash && hash === lastHash) return true;
        const m = /^#(-?\d+(?:\.\d+)?)\/(-?\d+(?:\.\d+)?)\/(-?\d+(?:\.\d+)?)((?:&[^&]*)*)$/.exec(hash);
        if (!m) return false;
        const parts = {};
        for (const part of m[4].split('&')) {
            const eq = part.indexOf('=');
            if (eq > 0) parts[part.slice(0, eq)] = part.slice(eq + 1);
        }
        const levels = /^(\d+)-(\d+)$/.exec(parts.levels || '');
        useView(levels ? findView(Number(levels[1]), Number(levels[2])) || views[0] : views[0]);
        let text = '';
        try {
            text = decodeURIComponent(parts.find || '');
        } catch (e) {
            text = '';
        }
        runFind(text);
        const p = /^(\d+),(\d+),(\d+)$/.exec(parts.pick || '');
        if (p && inside(Number(p[1]), Number(p[2])) && Number(p[3]) < depth) {
            const i = Number(p[1]), j = Number(p[2]), k = Number(p[3]);
            showPicked({x: i, y: j, level: k, code: codeAt(i, j, k)});
        } else {
            showPicked(null);
        }
        const zoom = Math.max(map.getMinZoom(), Math.min(Number(m[1]), maxZoom));
        map.setView(L.latLng(Number(m[3]), Number(m[2])), zoom, {animate: false});
        lastHash = hash;
        writeAddress(false);
        return true;
    }

    // ---- Levels -------------------------------------------------------------------------------------

    function useView(view) {
        if (!view || view === current) return;
        map.removeLayer(layerOf(current));
        current = view;
        layerOf(current).addTo(map);
        if (ui.levels) ui.levels.value = String(views.indexOf(current));
        legend.update();
        if (searchText) runFind(searchText);
        if (picked) {
            // The column's labels say which levels are shown: redrawn on every change of levels.
            const k = picked.level;
            showPicked(k < current.levels[0] || k > current.levels[1] ? null : picked);
        }
    }

    // ---- Go to ----------------------------------------------------------------------------------------

    function centreOf(i, j, k) {
        if (schematic) return [(i + 0.5) * data.cell, (j + 0.5) * data.cell];
        if (proj) return footprint(i, j, k);
        return [data.width / 2, data.height / 2];
    }

    function goTo(i, j, level) {
        i = Math.trunc(i);
        j = Math.trunc(j);
        if (!inside(i, j)) return false;
        const levels = current.levels;
        let k = level;
        if (k === undefined || k < levels[0] || k > levels[1]) {
            k = levels[0];
            for (let q = levels[1]; q >= levels[0]; q--) {
                const code = codeAt(i, j, q);
                if (code < drawable && !tileEmpty[code]) {
                    k = q;
                    break;
                }
            }
        }
        const c = centreOf(i, j, k);
        map.setView(L.latLng(c[1], c[0]), Math.max(map.getZoom(), top - 1), {animate: false});
        if (cellView) showPicked({x: i, y: j, level: k, code: codeAt(i, j, k)});
        writeAddress(true);
        return true;
    }

    // ---- The panel, the inspector, the legend, the keys --------------------------------------------

    function el(tag, className, parent, text) {
        const e = document.createElement(tag);
        if (className) e.className = className;
        if (text !== undefined) e.textContent = text;
        if (parent) parent.appendChild(e);
        return e;
    }
    function shield(node) {
        L.DomEvent.disableClickPropagation(node);
        L.DomEvent.disableScrollPropagation(node);
    }

    const ui = {};
    const panel = el('div', 'dorvilek-panel', document.body);
    panel.id = 'panel';
    shield(panel);
    const fold = el('button', 'dorvilek-fold', panel, '\u2630');
    fold.type = 'button';
    fold.title = 'show or hide the tools';
    fold.addEventListener('click', function () { panel.classList.toggle('dorvilek-open'); });
    const body = el('div', 'dorvilek-body', panel);
    el('div', 'dorvilek-title', body, data.title);

    const findForm = el('form', 'dorvilek-row', body);
    ui.search = el('input', 'dorvilek-search', findForm);
    ui.search.id = 'search';
    ui.search.type = 'search';
    ui.search.placeholder = 'find codes: 124, 120-130, 4,7@3';
    ui.search.setAttribute('aria-label', 'find tile codes');
    const prev = el('button', '', findForm, '\u25c0');
    prev.type = 'button';
    prev.title = 'previous cell';
    prev.id = 'find-previous';
    const next = el('button', '', findForm, '\u25b6');
    next.type = 'button';
    next.title = 'next cell';
    next.id = 'find-next';
    ui.count = el('div', 'dorvilek-count', body);
    ui.count.id = 'find-count';
    findForm.addEventListener('submit', function (e) {
        e.preventDefault();
        runFind(ui.search.value);
        writeAddress(false);
    });
    ui.search.addEventListener('input', function () {
        if (ui.search.value === '') {
            runFind('');
            writeAddress(false);
        }
    });
    prev.addEventListener('click', function () { step(-1); });
    next.addEventListener('click', function () { step(1); });

    if (views.length > 1) {
        const row = el('label', 'dorvilek-row', body, 'levels ');
        ui.levels = el('select', 'dorvilek-levels', row);
        ui.levels.id = 'levels';
        views.forEach(function (v, n) {
            const option = el('option', '', ui.levels, v.name);
            option.value = String(n);
        });
        ui.levels.addEventListener('change', function () {
            useView(views[Number(ui.levels.value)]);
            writeAddress(false);
        });
    }

    const goForm = el('form', 'dorvilek-row', body);
    ui.goto = el('input', 'dorvilek-goto', goForm);
    ui.goto.id = 'goto';
    ui.goto.placeholder = 'go to cell: x, y';
    ui.goto.setAttribute('aria-label', 'go to cell');
    el('button', '', goForm, 'go').type = 'submit';
    goForm.addEventListener('submit', function (e) {
        e.preventDefault();
        const m = /^\s*(\d+)\s*[, ]\s*(\d+)\s*$/.exec(ui.goto.value);
        if (!m || !goTo(Number(m[1]), Number(m[2]))) ui.goto.classList.add('dorvilek-bad');
        else ui.goto.classList.remove('dorvilek-bad');
    });

    const tools = el('div', 'dorvilek-row dorvilek-tools', body);
    function tool(label, title, action) {
        const b = el('button', '', tools, label);
        b.type = 'button';
        b.title = title;
        b.addEventListener('click', action);
        return b;
    }
    tool('home', 'fit the map to the window (h)', home).id = 'home';
    tool('fullscreen', 'fill the screen', function () {
        if (document.fullscreenElement) document.exitFullscreen();
        else if (document.documentElement.requestFullscreen) document.documentElement.requestFullscreen();
    }).id = 'fullscreen';
    const copy = tool('copy link', 'copy the address of this view', function () {
        writeAddress(false);
        const text = window.location.href;
        const said = function () { copy.textContent = 'copied'; setTimeout(function () { copy.textContent = 'copy link'; }, 1500); };
        if (navigator.clipboard && navigator.clipboard.writeText) navigator.clipboard.writeText(text).then(said, function () {});
        else said();
    });
    copy.id = 'copy-link';
    tool('?', 'the keys (?)', function () { help.classList.toggle('dorvilek-hidden'); }).id = 'keys';

    const help = el('div', 'dorvilek-help dorvilek-hidden', document.body);
    help.id = 'help';
    shield(help);
    el('div', 'dorvilek-title', help, 'keys');
    [['arrows', 'pan'], ['+ \u2212', 'zoom in, out'], ['f', 'find'], ['g', 'go to a cell'], ['h', 'home: the whole map'],
     ['?', 'these keys'], ['Esc', 'leave a field, close this']].forEach(function (k) {
        const row = el('div', '', help);
        el('kbd', '', row, k[0]);
        row.appendChild(document.createTextNode(' ' + k[1]));
    });

    // The legend: every code used at the levels shown, with its tile, its number of cells.
    const legendBox = el('details', 'dorvilek-legend', body);
    legendBox.id = 'legend';
    legendBox.open = window.matchMedia ? !window.matchMedia('(max-width: 600px)').matches : true;
    const legendTitle = el('summary', '', legendBox, 'legend');
    const legendList = el('div', 'dorvilek-legend-list', legendBox);
    const legend = {
        entries: [],
        update: function () {
            const levels = current.levels;
            const counts = new Int32Array(256);
            const seen = new Int32Array(256).fill(-1);
            const cells = area.width * area.height;
            for (let n = 0; n < cells; n++) {
                const at = depth * n;
                for (let k = levels[0]; k <= levels[1]; k++) {
                    const code = columns[at + k];
                    if (seen[code] !== n) {
                        seen[code] = n;
                        counts[code]++;
                    }
                }
            }
            legendList.textContent = '';
            this.entries = [];
            let used = 0;
            for (let code = 0; code < 256; code++) {
                if (counts[code] === 0) continue;
                used++;
                const row = el('button', 'dorvilek-entry', legendList);
                row.type = 'button';
                row.dataset.code = String(code);
                const thumb = el('canvas', 'dorvilek-thumb', row);
                thumb.width = 32;
                thumb.height = 24;
                drawThumb(thumb, code);
                el('span', 'dorvilek-code', row, String(code));
                const note = code >= (sprites ? sprites.count : 0) ? ' (no tile)'
                    : code >= drawable || tileEmpty[code] ? ' (empty tile)' : '';
                el('span', 'dorvilek-cells', row, counts[code] + (counts[code] === 1 ? ' cell' : ' cells') + note);
                row.addEventListener('click', function () {
                    runFind(String(code));
                    writeAddress(false);
                });
                this.entries.push({code: code, cells: counts[code], note: note.trim().replace(/[()]/g, '')});
            }
            legendTitle.textContent = 'legend: ' + used + (used === 1 ? ' code' : ' codes');
        }
    };
    function drawThumb(canvas, code) {
        sheetReady.then(function () {
            if (!sheet || code >= drawable || tileEmpty[code]) return;
            const size = sprites.sizes[code];
            const s = Math.min(canvas.width / size[0], canvas.height / size[1]);
            const context = canvas.getContext('2d');
            context.drawImage(sheet, (code % sprites.columns) * spriteW, Math.floor(code / sprites.columns) * spriteH,
                              size[0], size[1], (canvas.width - size[0] * s) / 2, (canvas.height - size[1] * s) / 2,
                              size[0] * s, size[1] * s);
        });
    }

    // The inspector: the cell pointed at, and the picked one with its whole column.
    const inspectorBox = el('div', 'dorvilek-inspector', document.body);
    inspectorBox.id = 'inspector';
    shield(inspectorBox);
    const pointed = el('div', 'dorvilek-pointed', inspectorBox,
                       cellView ? 'point at a tile; click to see its column' : 'press ? for the keys');
    const columnBox = el('div', 'dorvilek-column', inspectorBox);
    const inspector = {
        point: function (record) {
            if (!cellView) return;
            pointed.textContent = record ? 'cell (' + record.x + ', ' + record.y + ')' +
                (iso ? ', level ' + record.level + ', code ' + record.code : '') : 'no cell here';
        },
        // Shows one or more columns side by side: [{title, x, y, codes, level}].
        columns: function (list) {
            columnBox.textContent = '';
            if (!list || list.length === 0) return;
            const head = el('div', 'dorvilek-picked', columnBox, list[0].heading);
            head.id = 'picked';
            const table = el('table', 'dorvilek-levels-table', columnBox);
            if (list.length > 1) {
                const tr = el('tr', '', table);
                el('th', '', tr, 'level');
                list.forEach(function (c) { el('th', '', tr, c.title); });
            }
            for (let k = depth - 1; k >= 0; k--) {
                const tr = el('tr', '', table);
                const shown = k >= current.levels[0] && k <= current.levels[1];
                if (!shown) tr.className = 'dorvilek-hidden-level';
                el('th', '', tr, 'level ' + k);
                list.forEach(function (c) {
                    const td = el('td', '', tr, String(c.codes[k]));
                    if (k === c.level) td.className = 'dorvilek-hit';
                });
            }
        },
        show: function (record) {
            if (!record) {
                this.columns(null);
                return;
            }
            this.columns([{title: 'map', level: record.level, codes: columnOf(record.x, record.y),
                           heading: 'cell (' + record.x + ', ' + record.y + '), level ' + record.level +
                               ', code ' + record.code}]);
        }
    };

    function pictureAt(latlng) {
        return [latlng.lng, latlng.lat];
    }
    map.on('mousemove', function (e) {
        const p = pictureAt(e.latlng);
        inspector.point(pickAt(p[0], p[1]));
    });
    map.on('click', function (e) {
        if (!cellView) return;
        const p = pictureAt(e.latlng);
        const record = pickAt(p[0], p[1]);
        inspector.point(record);
        showPicked(record);
        writeAddress(true);
    });
    map.on('moveend', function () { writeAddress(false); });
    window.addEventListener('popstate', readAddress);
    window.addEventListener('hashchange', readAddress);

    // Keys work from the start, wherever the focus is, except in a field.
    document.addEventListener('keydown', function (e) {
        const target = e.target;
        const typing = target && (target.tagName === 'INPUT' || target.tagName === 'SELECT' || target.tagName === 'TEXTAREA');
        if (e.key === 'Escape') {
            if (typing) target.blur();
            help.classList.add('dorvilek-hidden');
            return;
        }
        if (typing || e.ctrlKey || e.metaKey || e.altKey) return;
        const pan = 100;
        const actions = {
            ArrowLeft: function () { map.panBy([-pan, 0]); },
            ArrowRight: function () { map.panBy([pan, 0]); },
            ArrowUp: function () { map.panBy([0, -pan]); },
            ArrowDown: function () { map.panBy([0, pan]); },
            '+': function () { map.zoomIn(1); },
            '=': function () { map.zoomIn(1); },
            '-': function () { map.zoomOut(1); },
            '_': function () { map.zoomOut(1); },
            f: function () { panel.classList.add('dorvilek-open'); ui.search.focus(); ui.search.select(); },
            g: function () { panel.classList.add('dorvilek-open'); ui.goto.focus(); ui.goto.select(); },
            h: home,
            '?': function () { help.classList.toggle('dorvilek-hidden'); }
        };
        const action = actions[e.key];
        if (!action) return;
        e.preventDefault();
        action();
    });

    // ---- The scripting interface ------------------------------------------------------------------------

    window.dorvilek = {
        // Highlights the cells matching the query; their number.
        find: function (query) {
            const n = runFind(String(query === undefined ? '' : query));
            writeAddress(false);
            return n;
        },
        // The matching cells as [x, y], row order.
        matches: function () {
            return matchList.map(function (c) { return [c[0], c[1]]; });
        },
        // The tile visible at pixel (px, py) of the 1:1 picture: {x, y, level, code}, or null.
        pick: function (px, py) {
            return pickAt(Number(px), Number(py));
        },
        // Shows levels a to b when that is one of the level control's choices.
        setLevels: function (a, b) {
            const view = findView(Number(a), Number(b));
            if (!view) return false;
            useView(view);
            writeAddress(false);
            return true;
        },
        levels: function () {
            return [current.levels[0], current.levels[1]];
        },
        // Flies to cell (x, y) and picks it, at `level` when that is shown, else its top drawn level.
        goTo: function (x, y, level) {
            return goTo(Number(x), Number(y), level === undefined ? undefined : Number(level));
        },
        home: function () {
            home();
        },
        state: function () {
            writeAddress(false);
            return stateText();
        },
        // The level choices, as [a, b] pairs.
        choices: function () {
            return views.map(function (v) { return [v.levels[0], v.levels[1]]; });
        },
        // The legend's entries: {code, cells, note}.
        legend: function () {
            return legend.entries.slice();
        },
        // The page's own drawing of tile (z, x, y) of levels [a, b] (default: those shown), as base64
        // RGBA, see-through pixels all zero.
        drawTile: function (z, x, y, levels) {
            const shown = levels || current.levels;
            return sheetReady.then(function () {
                const pixels = tilePixels(z, x, y, shown);
                let text = '';
                for (let i = 0; i < pixels.length; i += 0x8000)
                    text += String.fromCharCode.apply(null, pixels.subarray(i, i + 0x8000));
                return btoa(text);
            });
        },
        // Resolves when the sprite sheet has loaded and the tiles of the view and the highlight are all
        // there.
        idle: function () {
            return sheetReady.then(function () {
                return new Promise(function (resolve) {
                    function check() {
                        const busy = [layerOf(current), highlight].filter(function (l) { return l.isLoading(); });
                        if (busy.length === 0) resolve(true);
                        else busy[0].once('load', function () { setTimeout(check, 0); });
                    }
                    check();
                });
            });
        },
        // The picked cell {x, y, level, code}, or null.
        picked: function () {
            return picked ? Object.assign({}, picked) : null;
        },
        // The codes of cell (x, y), level 0 first, or null outside the map.
        column: function (x, y) {
            return inside(x, y) ? columnOf(x, y) : null;
        },
        // Where cell (x, y) at `level` lies in the 1:1 picture: the centre of its ground and the half
        // sizes of the outline around it; null for views not drawn cell by cell.
        place: function (x, y, level) {
            if (schematic) return {x: (x + 0.5) * data.cell, y: (y + 0.5) * data.cell,
                                   halfWidth: data.cell / 2, halfHeight: data.cell / 2, diamond: false};
            if (!iso) return null;
            const f = footprint(x, y, level);
            return {x: f[0], y: f[1], halfWidth: halfW, halfHeight: halfH, diamond: true};
        },
        tileSize: tileSize,
        topZoom: top,
        bounds: bounds,
        // For pages that extend this one (more layers, more panels).
        map: map,
        panel: body,
        inspector: inspector
    };

    legend.update();
    if (!readAddress()) home();
    crisp();
})();
