// The web map's page: the tile pyramid on a Leaflet map, the view kept in the address (#z/x/y, x and y
// in pixels of the 1:1 picture), and a cell inspector that inverts the map's projection.
(function () {
    'use strict';
    const data = window.dorvilekMap;
    const bitmaps = window.dorvilekTiles;
    const suffixes = window.dorvilekTileSuffix || {};
    const top = data.zoom;
    const tileSize = data.tileSize;

    function decode(text) {
        const raw = atob(text);
        const bytes = new Uint8Array(raw.length);
        for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
        return bytes;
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

    // Only tiles that were written are asked for, so that no request fails.
    const PyramidLayer = L.TileLayer.extend({
        hasTile: function (c) {
            const bits = this.options.bits[c.z], grid = grids[c.z];
            if (!bits || c.x < 0 || c.y < 0 || c.x >= grid.columns || c.y >= grid.rows) return false;
            const n = c.x + grid.columns * c.y;
            return ((bits[n >> 3] >> (n & 7)) & 1) === 1;
        },
        createTile: function (coords, done) {
            if (this.hasTile(coords)) return L.TileLayer.prototype.createTile.call(this, coords, done);
            const blank = document.createElement('div');
            L.Util.requestAnimFrame(function () { done(null, blank); });
            return blank;
        }
    });

    // Map units are pixels of the 1:1 picture, y down.
    const factor = 1 / Math.pow(2, top);
    const crs = L.extend({}, L.CRS.Simple, {transformation: new L.Transformation(factor, 0, factor, 0)});
    const element = document.getElementById('map');
    element.style.background = data.background;
    document.title = data.title + ' \u2014 dorvilek web map';
    const map = L.map(element, {crs: crs, minZoom: 0, maxZoom: top + 2, attributionControl: false});
    const bounds = L.latLngBounds(L.latLng(0, 0), L.latLng(data.height, data.width));

    const layers = {};
    data.layers.forEach(function (layer) {
        layers[layer.name] = new PyramidLayer(layer.folder + '/{z}/{x}/{y}' + (suffixes[layer.folder] || '.png'), {
            tileSize: tileSize,
            minZoom: 0,
            maxZoom: top + 2,
            maxNativeZoom: top,
            noWrap: true,
            bounds: bounds,
            bits: (bitmaps[layer.folder] || []).map(decode)
        });
    });
    layers[data.layers[0].name].addTo(map);
    if (data.layers.length > 1) L.control.layers(layers, null, {collapsed: false}).addTo(map);

    function crisp() {
        element.classList.toggle('dorvilek-crisp', map.getZoom() > top);
    }

    function viewFromAddress() {
        const m = /^#(\d+)\/(-?\d+(?:\.\d+)?)\/(-?\d+(?:\.\d+)?)$/.exec(window.location.hash);
        if (!m) return false;
        map.setView(L.latLng(Number(m[3]), Number(m[2])), Math.min(Number(m[1]), top + 2), {animate: false});
        return true;
    }

    function viewToAddress() {
        const c = map.getCenter();
        const hash = '#' + map.getZoom() + '/' + Math.round(c.lng) + '/' + Math.round(c.lat);
        if (window.location.hash === hash) return;
        try {
            window.history.replaceState(null, '', hash);
        } catch (e) {
            window.location.replace(hash);
        }
    }

    map.on('zoomend', crisp);
    map.on('moveend', viewToAddress);
    window.addEventListener('hashchange', viewFromAddress);
    if (!viewFromAddress()) map.fitBounds(bounds);
    crisp();

    // The cell inspector, for the views drawn cell by cell.
    if (data.view !== 'iso' && data.view !== 'schematic') return;
    const columns = decode(data.columns);
    const area = data.map;

    function inside(i, j) {
        return i >= 0 && j >= 0 && i < area.width && j < area.height;
    }

    // The ground of cell (i, j) is the diamond of half-width tw / 2 and half-height th / 3 centred at
    // (SX + tw / 2, SY + th - th / 3), (SX, SY) being where its level-0 tile goes.
    function isoCell(x, y) {
        const p = data.projection, tw = p.tileWidth, th = p.tileHeight;
        const hw = Math.trunc(tw / 2), hh = Math.trunc(th / 3);
        if (hw <= 0 || hh <= 0) return null;
        function centre(i, j) {
            const sx = Math.trunc(i * tw / 2) + p.baseX - Math.trunc((p.shift + j) * tw / 2);
            const sy = Math.trunc((i + j) * th / 3) + p.baseY;
            return [sx + hw, sy + th - hh];
        }
        const origin = centre(0, 0);
        const a = (x - origin[0]) / hw, b = (y - origin[1]) / hh;
        const ri = Math.round((a + b) / 2), rj = Math.round((b - a) / 2);
        let best = null, nearest = Infinity;
        for (let i = ri - 1; i <= ri + 1; i++) {
            for (let j = rj - 1; j <= rj + 1; j++) {
                if (!inside(i, j)) continue;
                const c = centre(i, j);
                const d = Math.abs(x - c[0]) / hw + Math.abs(y - c[1]) / hh;
                if (d < nearest) {
                    nearest = d;
                    best = [i, j];
                }
            }
        }
        return nearest <= 1 ? best : null;
    }

    function cellAt(latlng) {
        if (data.view === 'iso') return isoCell(latlng.lng, latlng.lat);
        const i = Math.floor(latlng.lng / data.cell), j = Math.floor(latlng.lat / data.cell);
        return inside(i, j) ? [i, j] : null;
    }

    function codesOf(cell) {
        const at = area.depth * (cell[1] * area.width + cell[0]);
        return Array.from(columns.subarray(at, at + area.depth));
    }

    const Inspector = L.Control.extend({
        options: {position: 'bottomleft'},
        onAdd: function () {
            const box = L.DomUtil.create('div', 'dorvilek-inspector');
            box.id = 'inspector';
            this.pointed = L.DomUtil.create('div', 'dorvilek-pointed', box);
            this.pointed.textContent = 'point at a cell; click to see its column';
            this.column = L.DomUtil.create('div', 'dorvilek-column', box);
            L.DomEvent.disableClickPropagation(box);
            return box;
        }
    });
    const inspector = new Inspector().addTo(map);

    map.on('mousemove', function (e) {
        const cell = cellAt(e.latlng);
        inspector.pointed.textContent = cell ? 'cell (' + cell[0] + ', ' + cell[1] + ')' : 'no cell here';
    });
    map.on('click', function (e) {
        const cell = cellAt(e.latlng);
        inspector.column.textContent = cell ? 'cell (' + cell[0] + ', ' + cell[1] + '), levels 0 to ' +
            (area.depth - 1) + ': ' + codesOf(cell).join(', ') : '';
    });
})();
