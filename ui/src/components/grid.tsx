// The cards: a grid in every sort but "free", where each card sits where someone put it. Cards
// move by dragging their grip (mouse, pen or touch) or with the arrow keys on the grip.
import { useEffect, useLayoutEffect, useRef } from "preact/hooks";
import { FREE_MAX, customRank, type CardModel } from "../model";
import { announce, app, changeView, heldMark, hideCard, openTimeline, rerender } from "../state";
import { Card } from "./card";
import { Strip } from "./strip";

const GAP = 14;
const CARD_W = 300;
const slotH = () => layout.cardH || 300;  // a card's height at its natural size
const PHONE_MAX = 600;
const ZOOM: Record<string, number> = { s: 0.8, m: 1, l: 1.3 };

// What the last layout measured: the zoom the grid uses and the free board's size, and whether
// Auto chose the dense strips because full cards would be too small to read.
const layout = { zoom: 1, scale: 1, cardH: 0, boardW: 0, boardH: 0, autoDense: false };

// Full cards below this zoom are too small to read: Auto shows strips instead.
const AUTO_DENSE_BELOW = 0.7;
// A phone shows strips once there are more channels than a few screens of cards.
const PHONE_DENSE_FROM = 13;
// The dense strips: the narrowest a strip gets, and its height range.
const STRIP_MIN_W = 232;
const STRIP_MIN_H = 38;
const STRIP_MAX_H = 64;
const STRIP_GAP = 6;

// The strip grid that shows `n` strips in `width` x `height`: the fewest columns whose rows fit
// (strips as tall as the room allows); when none fits, as many columns as the width holds.
export function fitStrips(n: number, width: number, height: number): { cols: number; rowH: number } {
    const maxCols = Math.max(1, Math.floor((width + STRIP_GAP) / (STRIP_MIN_W + STRIP_GAP)));
    for (let cols = 1; cols <= maxCols; cols++) {
        const rows = Math.ceil(n / cols);
        const rowH = Math.floor((height + STRIP_GAP) / rows - STRIP_GAP);
        if (rowH >= STRIP_MIN_H) return { cols, rowH: Math.min(STRIP_MAX_H, rowH) };
    }
    return { cols: maxCols, rowH: STRIP_MIN_H };
}

// Strips instead of cards: chosen by hand, by Auto when cards would be too small, and on a
// phone with many channels. The free board keeps its cards.
function denseNow(): boolean {
    if (freeNow()) return false;
    if (isPhone()) return app.view.size === "d" || app.shown.length >= PHONE_DENSE_FROM;
    return app.view.size === "d" || (app.view.size === "a" && layout.autoDense);
}

// Read from a media query list, not from innerWidth, which would make the browser lay out the
// page in the middle of a render.
const phoneQuery = matchMedia(`(max-width: ${PHONE_MAX}px)`);
const isPhone = () => phoneQuery.matches;
phoneQuery.addEventListener("change", () => rerender());

// Auto-fit: the column count and zoom that show every card at the largest size the screen
// holds without scrolling.
export function fitZoom(n: number, width: number, height: number, cardW: number, cardH: number): { cols: number; zoom: number } {
    let best = { cols: 1, zoom: 0 };
    for (let cols = 1; cols <= Math.max(1, n); cols++) {
        const rows = Math.ceil(n / cols);
        const z = Math.min(width / (cols * cardW + (cols - 1) * GAP), height / (rows * cardH + (rows - 1) * GAP));
        if (z > best.zoom) best = { cols, zoom: z };
    }
    return { cols: best.cols, zoom: Math.max(0.2, Math.min(2.5, best.zoom)) };
}

function fullOrder(): string[] {
    const rank = customRank(app.cards, app.view.order);
    const keys = [...rank.keys()];
    keys.sort((a, b) => rank.get(a)! - rank.get(b)!);
    return keys;
}

// Moves `addr` next to `target` in the custom order (before it or after it) and shares it.
function moveTo(addr: string, target: string, after: boolean): void {
    if (addr === target) return;
    const order = fullOrder().filter((k) => k !== addr);
    let i = order.indexOf(target);
    if (i < 0) i = order.length;
    order.splice(after ? i + 1 : i, 0, addr);
    changeView({ order: order.slice(0, 512) }, "Move");
}

function refocusGrip(addr: string): void {
    requestAnimationFrame(() => {
        const el = document.querySelector<HTMLElement>(`.card[data-addr="${CSS.escape(addr)}"] .grip`);
        el?.focus();
    });
}

function placeFree(addr: string, x: number, y: number): void {
    const free = { ...app.view.free };
    delete free[addr];
    free[addr] = [Math.round(Math.max(0, Math.min(1, x)) * FREE_MAX), Math.round(Math.max(0, Math.min(1, y)) * FREE_MAX)];
    const keys = Object.keys(free);
    const kept: Record<string, [number, number]> = {};
    for (const k of keys.slice(-512)) kept[k] = free[k]!;
    changeView({ free: kept }, "Move");
}

// ---------- dragging in the grid ----------
function dragInGrid(addr: string, ev: PointerEvent, grid: HTMLElement): void {
    const cardEl = (ev.currentTarget as HTMLElement).closest<HTMLElement>(".card");
    if (!cardEl) return;
    ev.preventDefault();
    const shown = app.shown.map((c) => c.addr);
    const els = new Map<string, HTMLElement>();
    for (const el of grid.querySelectorAll<HTMLElement>(".card")) els.set(el.dataset.addr!, el);
    const rects = shown
        .map((a) => {
            const r = els.get(a)?.getBoundingClientRect();
            return r ? { addr: a, x: r.left + scrollX, y: r.top + scrollY, w: r.width, h: r.height } : null;
        })
        .filter((r): r is NonNullable<typeof r> => r !== null);
    const startX = ev.clientX + scrollX;
    const startY = ev.clientY + scrollY;
    let target: { addr: string; after: boolean } | null = null;
    let marked: HTMLElement | null = null;
    let lastX = ev.clientX;
    let lastY = ev.clientY;
    cardEl.classList.add("dragging");
    grid.classList.add("drag-on");

    const mark = () => {
        const px = lastX + scrollX;
        const py = lastY + scrollY;
        cardEl.style.transform = `translate(${(px - startX) / layout.zoom}px, ${(py - startY) / layout.zoom}px)`;
        let best: (typeof rects)[number] | null = null;
        let bestD = Infinity;
        for (const r of rects) {
            const inside = px >= r.x && px <= r.x + r.w && py >= r.y && py <= r.y + r.h;
            const d = inside ? -1 : Math.hypot(px - (r.x + r.w / 2), py - (r.y + r.h / 2));
            if (d < bestD) {
                bestD = d;
                best = r;
            }
        }
        target = best && best.addr !== addr ? { addr: best.addr, after: px > best.x + best.w / 2 } : null;
        const el = target ? (els.get(target.addr) ?? null) : null;
        if (marked && marked !== el) marked.classList.remove("drop-before", "drop-after");
        marked = el;
        if (el && target) {
            el.classList.toggle("drop-after", target.after);
            el.classList.toggle("drop-before", !target.after);
        }
    };
    let scrolling = 0;
    const edgeScroll = () => {
        const edge = 56;
        const dy = lastY < edge ? -14 : lastY > innerHeight - edge ? 14 : 0;
        if (dy) {
            scrollBy(0, dy);
            mark();
        }
        scrolling = requestAnimationFrame(edgeScroll);
    };
    scrolling = requestAnimationFrame(edgeScroll);
    const move = (e: PointerEvent) => {
        lastX = e.clientX;
        lastY = e.clientY;
        mark();
    };
    const end = (e: PointerEvent) => {
        window.removeEventListener("pointermove", move);
        window.removeEventListener("pointerup", end);
        window.removeEventListener("pointercancel", end);
        cancelAnimationFrame(scrolling);
        cardEl.classList.remove("dragging");
        cardEl.style.transform = "";
        grid.classList.remove("drag-on");
        marked?.classList.remove("drop-before", "drop-after");
        if (e.type === "pointerup" && target) {
            moveTo(addr, target.addr, target.after);
            const label = app.byAddr.get(addr)?.label ?? addr;
            const pos = app.shown.findIndex((c) => c.addr === addr) + 1;
            announce(`${label} moved to place ${pos} of ${app.shown.length}`);
        }
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", end);
    window.addEventListener("pointercancel", end);
}

// ---------- dragging on the free board ----------
function dragOnBoard(addr: string, ev: PointerEvent, board: HTMLElement): void {
    const slot = (ev.currentTarget as HTMLElement).closest<HTMLElement>(".slot");
    if (!slot) return;
    ev.preventDefault();
    const b = board.getBoundingClientRect();
    const s = slot.getBoundingClientRect();
    const spanX = Math.max(1, b.width - s.width);
    const spanY = Math.max(1, b.height - s.height);
    const fx0 = (s.left - b.left) / spanX;
    const fy0 = (s.top - b.top) / spanY;
    const x0 = ev.clientX;
    const y0 = ev.clientY;
    let fx = fx0;
    let fy = fy0;
    slot.classList.add("dragging");
    const move = (e: PointerEvent) => {
        fx = Math.max(0, Math.min(1, fx0 + (e.clientX - x0) / spanX));
        fy = Math.max(0, Math.min(1, fy0 + (e.clientY - y0) / spanY));
        slot.style.setProperty("--x", String(fx));
        slot.style.setProperty("--y", String(fy));
    };
    const end = (e: PointerEvent) => {
        window.removeEventListener("pointermove", move);
        window.removeEventListener("pointerup", end);
        window.removeEventListener("pointercancel", end);
        slot.classList.remove("dragging");
        if (e.type === "pointerup" && (fx !== fx0 || fy !== fy0)) placeFree(addr, fx, fy);
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", end);
    window.addEventListener("pointercancel", end);
}

// Arrow keys on a grip: one place earlier or later in the grid; a small step on the free board.
function gripKey(addr: string, ev: KeyboardEvent, free: boolean): void {
    const k = ev.key;
    if (!["ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown", "Home", "End"].includes(k)) return;
    ev.preventDefault();
    const label = app.byAddr.get(addr)?.label ?? addr;
    if (free) {
        const pos = app.view.free[addr] ?? autoSpot(addr);
        const step = (ev.shiftKey ? 0.1 : 0.02) * FREE_MAX;
        let [x, y] = pos;
        if (k === "ArrowLeft") x -= step;
        if (k === "ArrowRight") x += step;
        if (k === "ArrowUp") y -= step;
        if (k === "ArrowDown") y += step;
        if (k === "Home") x = y = 0;
        if (k === "End") x = y = FREE_MAX;
        placeFree(addr, x / FREE_MAX, y / FREE_MAX);
        refocusGrip(addr);
        return;
    }
    const shown = app.shown.map((c) => c.addr);
    const i = shown.indexOf(addr);
    let j = i;
    if (k === "ArrowLeft" || k === "ArrowUp") j = i - 1;
    if (k === "ArrowRight" || k === "ArrowDown") j = i + 1;
    if (k === "Home") j = 0;
    if (k === "End") j = shown.length - 1;
    j = Math.max(0, Math.min(shown.length - 1, j));
    if (j === i) return;
    moveTo(addr, shown[j]!, j > i);
    announce(`${label} moved to place ${j + 1} of ${shown.length}`);
    refocusGrip(addr);
}

// Where a card without a stored place sits on the free board: the next free cell of a grid.
function autoSpot(addr: string): [number, number] {
    const unplaced = app.shown.filter((c) => !app.view.free[c.addr]).map((c) => c.addr);
    const i = Math.max(0, unplaced.indexOf(addr));
    const w = layout.boardW || 1200;
    const h = layout.boardH || 800;
    const cw = CARD_W * layout.scale;
    const ch = slotH() * layout.scale;
    const gap = GAP * layout.scale;
    const cols = Math.max(1, Math.floor((w + gap) / (cw + gap)));
    const col = i % cols;
    const row = Math.floor(i / cols);
    const fx = w > cw ? (col * (cw + gap)) / (w - cw) : 0;
    const fy = h > ch ? (row * (ch + gap)) / (h - ch) : 0;
    return [Math.min(1, fx) * FREE_MAX, Math.min(1, fy) * FREE_MAX];
}

const freeNow = () => app.view.sortMode === "free" && !isPhone();

// The grips' handlers read the mode when they run: a card does not render again for a new sort.
function onGrip(addr: string, ev: PointerEvent): void {
    const grid = document.getElementById("grid");
    if (ev.button !== 0 || !grid) return;
    if (freeNow()) dragOnBoard(addr, ev, grid);
    else dragInGrid(addr, ev, grid);
}
const onGripKey = (addr: string, ev: KeyboardEvent): void => gripKey(addr, ev, freeNow());

// Measures what auto-fit and the free board need and sets the grid's zoom, columns and height.
// Runs in an animation frame (or after a resize), never inside a poll's apply.
function measure(): void {
    const grid = document.getElementById("grid");
    if (!grid) return;
    const phone = isPhone();
    const size = app.view.size;
    const free = freeNow();
    const n = app.shown.length;
    // Everything measured here is in screen pixels; the page's own zoom on large screens (body)
    // and the grid's zoom convert them to the card's natural size.
    const bodyZoom = parseFloat(getComputedStyle(document.body).zoom) || 1;
    const rect = grid.getBoundingClientRect();
    const availH = Math.max(200, innerHeight - rect.top - 16 * bodyZoom);
    let changed = false;
    const first = grid.querySelector<HTMLElement>(".card:not(.strip)");
    if (first) {
        const h = first.getBoundingClientRect().height / (bodyZoom * (layout.zoom || 1));
        if (h > 0 && Math.abs(h - layout.cardH) > 1) layout.cardH = h;
    }
    let zoom = phone ? 1 : (ZOOM[size] ?? 1);
    let cols = 0;
    let rowH = 0;
    if (size === "a" && !phone && !free && n) {
        const fit = fitZoom(n, rect.width / bodyZoom, availH / bodyZoom, CARD_W, layout.cardH || 330);
        zoom = fit.zoom;
        cols = fit.cols;
        const dense = fit.zoom < AUTO_DENSE_BELOW;
        if (dense !== layout.autoDense) {
            layout.autoDense = dense;
            changed = true;
        }
    }
    const dense = denseNow();
    if (dense) {
        // Strips keep their own size on large screens, where the page is zoomed: the room goes
        // to more channels.
        zoom = 1 / bodyZoom;
        const fit = phone ? { cols: 1, rowH: 48 } : fitStrips(n, rect.width, availH);
        cols = fit.cols;
        rowH = fit.rowH;
    }
    if (free) zoom = ZOOM[size === "a" ? "m" : size] ?? 1;
    if (free) {
        // Tall enough for the screen, and for every card on a grid of its own when none was placed.
        const w = Math.round(rect.width);
        const scale = zoom * bodyZoom;
        const cols = Math.max(1, Math.floor((w + GAP * scale) / ((CARD_W + GAP) * scale)));
        const rows = Math.ceil(n / cols);
        const need = rows * (slotH() + GAP) * scale;
        const h = Math.max(520 * bodyZoom, Math.round(availH), Math.round(need));
        if (w !== layout.boardW || h !== layout.boardH) {
            layout.boardW = w;
            layout.boardH = h;
            changed = true;
        }
    }
    const cs = grid.style;
    const z = zoom.toFixed(3);
    if (cs.getPropertyValue("--zoom") !== z) cs.setProperty("--zoom", z);
    const colText = cols ? `repeat(${cols}, minmax(0, 1fr))` : "";
    if (cs.gridTemplateColumns !== colText) cs.gridTemplateColumns = colText;
    const height = free ? `${(layout.boardH / (zoom * bodyZoom)).toFixed(0)}px` : "";
    if (cs.height !== height) cs.height = height;
    const strip = rowH ? `${rowH}px` : "";
    if (cs.getPropertyValue("--strip-h") !== strip) cs.setProperty("--strip-h", strip);
    grid.classList.toggle("roomy", rowH >= 46);
    const slot = `${Math.round(slotH())}px`;
    if (cs.getPropertyValue("--slot-h") !== slot) cs.setProperty("--slot-h", slot);
    layout.zoom = zoom;
    layout.scale = zoom * bodyZoom;
    // Cards without a stored place on the free board sit on a grid that depends on its size;
    // Auto switches between cards and strips.
    if (changed) rerender();
}

let measuring = 0;
function scheduleMeasure(): void {
    if (measuring) return;
    measuring = requestAnimationFrame(() => {
        measuring = 0;
        measure();
    });
}

export function Cards() {
    const gridRef = useRef<HTMLDivElement>(null);
    const phone = isPhone();
    const size = app.view.size;
    const free = app.view.sortMode === "free" && !phone;
    const movable = (app.view.sortMode === "custom" || free) && app.conn !== "denied";
    const shown = app.shown;
    const dense = denseNow();

    useLayoutEffect(scheduleMeasure, [shown.length, size, free, phone, dense]);
    useEffect(() => {
        const grid = gridRef.current;
        if (!grid) return;
        const ro = new ResizeObserver(scheduleMeasure);
        ro.observe(grid);
        addEventListener("resize", scheduleMeasure);
        return () => {
            ro.disconnect();
            removeEventListener("resize", scheduleMeasure);
        };
    }, []);

    const placedOrder = new Map(Object.keys(app.view.free).map((k, i) => [k, i + 1]));
    const card = (m: CardModel) => {
        const held = heldMark(m.addr);
        const heldSig = held ? `${held.what.join(",")}|${held.since}|${held.until}` : "";
        return dense ? (
            <Strip key={m.addr} m={m} held={held} heldSig={heldSig} onTimeline={openTimeline} />
        ) : (
            <Card key={m.addr} m={m} held={held} heldSig={heldSig} movable={movable} onGrip={onGrip} onGripKey={onGripKey} onHide={hideCard} onTimeline={openTimeline} />
        );
    };

    return (
        <div
            ref={gridRef}
            id="grid"
            class={`grid size-${phone ? "m" : size}${free ? " board" : ""}${dense ? " dense" : ""}`}
            aria-label="Wireless channels"
        >
            {free
                ? shown.map((m) => {
                      const p = app.view.free[m.addr] ?? autoSpot(m.addr);
                      // The card moved last lies on top.
                      const z = placedOrder.get(m.addr) ?? 0;
                      return (
                          <div
                              class="slot"
                              key={m.addr}
                              style={{ "--x": String(p[0] / FREE_MAX), "--y": String(p[1] / FREE_MAX), zIndex: z }}
                          >
                              {card(m)}
                          </div>
                      );
                  })
                : shown.map(card)}
        </div>
    );
}
