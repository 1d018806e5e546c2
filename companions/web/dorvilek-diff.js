// The diff web map: the web map of the new version of a map, with the changes from the old version on
// top. It adds to the page (dorvilek-web.js, through window.dorvilek) a layer that dims everything but
// the changed cells and outlines those, a list of the changes to step through, the summary, and the old
// and the new column side by side in the inspector. Its data is window.dorvilekDiff (diff-data.js).
(function () {
    'use strict';
    const page = window.dorvilek;
    const diff = window.dorvilekDiff;
    if (!page || !diff) return;
    const map = page.map;
    const tileSize = page.tileSize, top = page.topZoom;
    const rows = diff.changes;  // [x, y, level, old, new], by y, x, level

    // Where each change is outlined, and which cells changed.
    const places = rows.map(function (r) { return page.place(r[0], r[1], r[2]); });
    const changedCells = new Set(rows.map(function (r) { return r[0] + ',' + r[1]; }));

    // ---- The changes layer: as the diff's picture shows them, the rest dimmed, changes in full colour
    // and outlined. A grey of 64 at three quarters over a colour c gives c / 4 + 48, the picture's dimming.

    function shape(context, p, cx, cy, hw, hh) {
        if (p.diamond) {
            context.moveTo(cx - hw, cy);
            context.lineTo(cx, cy - hh);
            context.lineTo(cx + hw, cy);
            context.lineTo(cx, cy + hh);
            context.closePath();
        } else {
            context.rect(cx - hw, cy - hh, 2 * hw, 2 * hh);
        }
    }

    const ChangesLayer = L.GridLayer.extend({
        createTile: function (c) {
            const canvas = document.createElement('canvas');
            canvas.width = canvas.height = tileSize;
            const context = canvas.getContext('2d');
            const scale = Math.pow(2, c.z - top);
            const x0 = c.x * tileSize / scale, y0 = c.y * tileSize / scale, side = tileSize / scale;
            context.fillStyle = 'rgba(64, 64, 64, 0.75)';
            context.fillRect(0, 0, tileSize, tileSize);
            const inTile = [];
            places.forEach(function (p) {
                if (p && p.x + p.halfWidth >= x0 && p.x - p.halfWidth <= x0 + side &&
                    p.y + p.halfHeight >= y0 && p.y - p.halfHeight <= y0 + side)
                    inTile.push(p);
            });
            if (inTile.length === 0) return canvas;
            context.globalCompositeOperation = 'destination-out';
            context.beginPath();
            inTile.forEach(function (p) {
                shape(context, p, (p.x - x0) * scale, (p.y - y0) * scale, p.halfWidth * scale, p.halfHeight * scale);
            });
            context.fill();
            context.globalCompositeOperation = 'source-over';
            context.strokeStyle = '#ff00ff';
            context.lineWidth = Math.max(1, Math.min(2, 2 * scale));
            context.beginPath();
            inTile.forEach(function (p) {
                shape(context, p, (p.x - x0) * scale, (p.y - y0) * scale,
                      Math.max(2, p.halfWidth * scale), Math.max(1, p.halfHeight * scale));
            });
            context.stroke();
            return canvas;
        }
    });
    const changes = new ChangesLayer({tileSize: tileSize, minZoom: -4, maxZoom: top + 3, noWrap: true,
                                      bounds: page.bounds, pane: 'overlayPane', keepBuffer: 1,
                                      className: 'dorvilek-changes'});
    changes.addTo(map);

    // ---- The old version: its own pyramid (when the maps have the same size), shown instead of the new
    // version's level views, which are hidden while it is chosen.

    const data = window.dorvilekMap;
    const oldBits = ((window.dorvilekTiles || {}).old || []).map(function (text) {
        const raw = atob(text || '');
        const bytes = new Uint8Array(raw.length);
        for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
        return bytes;
    });
    const oldSuffix = (window.dorvilekTileSuffix || {}).old || '.png';
    // Each zoom below 1:1 halves the one above, rounding up, as the pyramid was written.
    function columnsAt(z) {
        let w = data.width;
        for (let s = z; s < top; s++) w = Math.ceil(w / 2);
        return Math.ceil(w / tileSize);
    }
    function oldWritten(c) {
        const bits = oldBits[c.z], columns = columnsAt(c.z);
        if (!bits || c.x < 0 || c.y < 0 || c.x >= columns) return false;
        const n = c.x + columns * c.y;
        return n >> 3 < bits.length && ((bits[n >> 3] >> (n & 7)) & 1) === 1;
    }
    const OldLayer = L.GridLayer.extend({
        createTile: function (c, done) {
            if (!oldWritten(c)) {
                const blank = document.createElement('canvas');
                blank.width = blank.height = tileSize;
                L.Util.requestAnimFrame(function () { done(null, blank); });
                return blank;
            }
            const img = document.createElement('img');
            img.onload = function () { done(null, img); };
            img.onerror = function (e) { done(e, img); };
            img.src = 'old/' + c.z + '/' + c.x + '/' + c.y + oldSuffix;
            return img;
        }
    });
    const versions = {'new version': L.layerGroup()};
    if (oldBits.length > 0) {
        versions['old version'] = new OldLayer({tileSize: tileSize, minZoom: -4, maxZoom: top + 3, maxNativeZoom: top,
                                                minNativeZoom: 0, noWrap: true, bounds: page.bounds,
                                                keepBuffer: 1, className: 'dorvilek-old'});
    }
    versions['new version'].addTo(map);
    map.on('baselayerchange', function (e) {
        map.getContainer().classList.toggle('dorvilek-old-shown', e.layer === versions['old version']);
    });
    L.control.layers(versions, {'changes': changes}, {position: 'topleft', collapsed: false}).addTo(map);

    // ---- The inspector: a changed cell's old and new column side by side ---------------------------

    const inspector = page.inspector;
    const showOne = inspector.show;
    function codeText(code) { return code === null || code === undefined ? '\u2014' : code; }
    inspector.show = function (record) {
        if (!record || !changedCells.has(record.x + ',' + record.y)) {
            showOne.call(inspector, record);
            return;
        }
        const key = record.x + ',' + record.y;
        const now = page.column(record.x, record.y) || [];
        const before = diff.old[key] || [];
        const depth = Math.max(now.length, before.length);
        const oldCodes = [], newCodes = [];
        for (let k = 0; k < depth; k++) {
            oldCodes.push(codeText(before[k]));
            newCodes.push(codeText(now[k]));
        }
        inspector.columns([
            {title: 'old', level: record.level, codes: oldCodes,
             heading: 'cell (' + record.x + ', ' + record.y + '), changed; level ' + record.level},
            {title: 'new', level: record.level, codes: newCodes}
        ]);
    };

    // ---- The panel: the summary and the changes to step through ------------------------------------

    function el(tag, className, parent, text) {
        const node = document.createElement(tag);
        if (className) node.className = className;
        if (text !== undefined) node.textContent = text;
        parent.appendChild(node);
        return node;
    }
    const box = el('div', 'dorvilek-diff', page.panel);
    box.id = 'diff';
    const summary = el('pre', 'dorvilek-diff-summary', box, diff.summary);
    summary.id = 'diff-summary';
    const buttons = el('div', 'dorvilek-row', box);
    const prev = el('button', '', buttons, '\u25c0 change');
    prev.id = 'diff-prev';
    const at = el('span', 'dorvilek-count', buttons, rows.length + ' changes');
    at.id = 'diff-at';
    const next = el('button', '', buttons, 'change \u25b6');
    next.id = 'diff-next';
    const list = el('ol', 'dorvilek-diff-list', box);
    list.id = 'diff-changes';
    // Thousands of rows are stepped through with the buttons; only the first ones are listed.
    const listed = Math.min(rows.length, 500);
    const items = [];
    function codeName(code) { return code === null ? 'none' : String(code); }
    for (let n = 0; n < listed; n++) {
        const r = rows[n];
        const item = el('li', '', list, '(' + r[0] + ', ' + r[1] + ') level ' + r[2] + ': ' +
                        codeName(r[3]) + ' \u2192 ' + codeName(r[4]));
        item.addEventListener('click', function () { stepTo(n); });
        items.push(item);
    }
    let current = -1;
    function stepTo(n) {
        if (rows.length === 0) return null;
        n = ((n % rows.length) + rows.length) % rows.length;
        if (items[current]) items[current].classList.remove('dorvilek-hit');
        current = n;
        if (items[current]) {
            items[current].classList.add('dorvilek-hit');
            items[current].scrollIntoView({block: 'nearest'});
        }
        at.textContent = 'change ' + (n + 1) + ' of ' + rows.length;
        const r = rows[n];
        if (!page.goTo(r[0], r[1], r[2]))  // a cell only the old version has
            inspector.show({x: r[0], y: r[1], level: r[2], code: null});
        return r.slice();
    }
    prev.addEventListener('click', function () { stepTo(current - 1); });
    next.addEventListener('click', function () { stepTo(current + 1); });

    // ---- The scripting interface -----------------------------------------------------------------

    // The changes as the list's rows: [x, y, level, old, new], an absent side null, by y, x, level.
    page.changes = function () {
        return rows.map(function (r) { return r.slice(); });
    };
    // Flies to change n (from 0) and inspects it; the change, or null when there is none.
    page.stepTo = function (n) { return stepTo(Number(n)); };
    page.summary = function () { return diff.summary; };
    page.changesLayer = changes;
    page.oldLayer = versions['old version'] || null;
})();
