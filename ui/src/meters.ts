// The level bars, drawn outside Preact: /meters arrives five times a second for up to hundreds
// of channels, so each update writes only the few styles and texts that changed, CSS transitions
// make the bars glide between updates, and cards out of sight are brought up to date a few at a
// time (each within two seconds) and at once when they scroll into view.
import type { MetersReply } from "./replies";
import { MINUS, isNum, setAttr, signed } from "./util";

const PEAK_HOLD_MS = 1500;
const PEAK_FALL_PER_S = 30;

interface Bar {
    meter: HTMLElement;
    cover: HTMLElement;
    num: HTMLElement;
    unit: HTMLElement;
    sub: HTMLElement | null;
    peak: HTMLElement | null;
    drawn: number;
    text: string;
}

interface Slot {
    online: boolean;
    raw: boolean;
    // Whether the last /status flagged low RF. With `online` this is what the meters compare
    // with, to ask for /status early when they no longer agree.
    rfFlag: boolean;
    rf: number;
    af: number;
    dbm: number | null;
    rfNone: boolean;
    afNone: boolean;
    peak: number;
    peakAt: number;
    peakDrawn: number;
    rfBar: Bar | null;
    afBar: Bar | null;
    card: Element | null;
    visible: boolean;
    dirty: boolean;
}

const slots = new Map<string, Slot>();
let live = false;  // false while the server is not answering: every bar rests at zero
let lastApply = 0;
let tick = 0;
const OFFSCREEN_ROUNDS = 10;

const byCard = new WeakMap<Element, Slot>();
const seen =
    typeof IntersectionObserver === "function"
        ? new IntersectionObserver(
              (entries) => {
                  for (const e of entries) {
                      const s = byCard.get(e.target);
                      if (!s) continue;
                      s.visible = e.isIntersecting;
                      if (s.visible && s.dirty) draw(s);
                  }
              },
              { rootMargin: "200px 0px" },
          )
        : null;

function watch(s: Slot, card: Element | null): void {
    if (s.card === card) return;
    if (s.card && seen) seen.unobserve(s.card);
    s.card = card;
    if (card && seen) {
        byCard.set(card, s);
        seen.observe(card);
    }
}

function slot(addr: string): Slot {
    let s = slots.get(addr);
    if (!s) {
        s = {
            online: false, raw: false, rfFlag: false, rf: 0, af: 0, dbm: null, rfNone: true, afNone: true,
            peak: 0, peakAt: 0, peakDrawn: -1, rfBar: null, afBar: null, card: null, visible: true, dirty: false,
        };
        slots.set(addr, s);
    }
    return s;
}

function makeBar(block: HTMLElement): Bar {
    const q = (sel: string) => block.querySelector<HTMLElement>(sel);
    return {
        meter: q(".meter")!,
        cover: q(".cover")!,
        num: q(".m-val b")!,
        unit: q(".m-val .u")!,
        sub: q(".m-val .sub"),
        peak: q(".peak"),
        drawn: -1,
        text: "",
    };
}

// Ref callbacks of the meter blocks: the card components hand over their elements here.
export function bindBar(addr: string, which: "rf" | "af", block: HTMLElement | null): void {
    const s = slot(addr);
    const bar = block ? makeBar(block) : null;
    if (which === "rf") s.rfBar = bar;
    else {
        s.afBar = bar;
        s.peakDrawn = -1;
    }
    if (bar) {
        watch(s, block!.closest(".card"));
        draw(s);
    }
}

export function forget(addr: string): void {
    const s = slots.get(addr);
    if (s) watch(s, null);
    slots.delete(addr);
}

// What /status says about a card that the bars need to know.
export function cardInfo(addr: string, online: boolean, raw: boolean, rfFlag: boolean): void {
    const s = slot(addr);
    s.online = online;
    s.raw = raw;
    s.rfFlag = rfFlag;
}

// The Low RF threshold the flags of /status were worked out with.
const limits = { rf: 25 };
export function setLimits(rf: number): void {
    limits.rf = rf;
}

// True when a /meters entry says something the card's flags of the last /status do not: it is
// online or offline against them, or a flag stands while its level is back on the good side of
// its threshold, or a level has crossed into trouble that has no flag yet (RF only, see below).
function disagrees(s: Slot, e: MetersReply[string] | undefined): boolean {
    const on = Array.isArray(e);
    if (on !== s.online) return true;
    if (!on) return false;
    const rf = isNum(e[1]) ? e[1] : 0;
    // A Low RF flag without its level is checked every time (the server flags from the same
    // level); a low level without its flag only as it crosses, since RF at the floor is no
    // transmitter at all and never flagged. Audio is left to the next poll: music crosses the
    // clipping threshold many times a second, and each crossing would cost a /status.
    return s.rfFlag ? rf >= limits.rf : rf > 0 && rf < limits.rf && s.rf >= limits.rf;
}

// The levels of a /status reply, used until /meters answers.
export function fromStatus(addr: string, rf: number | null, af: number | null, dbm: number | null): void {
    const s = slot(addr);
    s.rf = rf ?? 0;
    s.af = af ?? 0;
    s.dbm = dbm;
    s.rfNone = rf === null;
    s.afNone = af === null;
    draw(s);
}

export function setLive(on: boolean): void {
    if (live === on) return;
    live = on;
    for (const s of slots.values()) draw(s);
}

// Applies one /meters reply: address -> [audio, rf, dBm] for every online channel. Gives true when
// the reply disagrees with the last /status (see disagrees), so that the caller asks for a new one.
export function applyMeters(m: MetersReply | null): boolean {
    const map = m ?? {};
    const now = performance.now();
    const dt = lastApply ? Math.min(2, (now - lastApply) / 1000) : 0;
    lastApply = now;
    const round = tick++ % OFFSCREEN_ROUNDS;
    let i = 0;
    let stale = false;
    for (const [addr, s] of slots) {
        i++;
        const e = map[addr];
        if (!stale && disagrees(s, e)) stale = true;
        if (s.online && Array.isArray(e)) {
            s.af = isNum(e[0]) ? e[0] : 0;
            s.rf = isNum(e[1]) ? e[1] : 0;
            s.dbm = isNum(e[2]) ? e[2] : null;
            s.rfNone = s.afNone = false;
        } else {
            s.af = s.rf = 0;
            s.dbm = null;
        }
        // Peak hold: a new peak shows at once, then waits and falls back slowly.
        if (s.af >= s.peak) {
            s.peak = s.af;
            s.peakAt = now;
        } else if (now - s.peakAt > PEAK_HOLD_MS) {
            s.peak = Math.max(s.af, s.peak - PEAK_FALL_PER_S * dt);
        }
        if (s.visible || i % OFFSCREEN_ROUNDS === round) draw(s);
        else s.dirty = true;
    }
    return stale;
}

function cover(bar: Bar, level: number): void {
    const v = Math.round(Math.max(0, Math.min(100, level)) * 2) / 2;
    if (v === bar.drawn) return;
    bar.drawn = v;
    bar.cover.style.transform = `scaleX(${(1 - v / 100).toFixed(3)})`;
}

function words(bar: Bar, num: string, unit: string, sub: string): void {
    const key = num + unit + sub;
    if (key === bar.text) return;
    bar.text = key;
    bar.num.textContent = num;
    bar.unit.textContent = unit;
    if (bar.sub) bar.sub.textContent = sub;
}

function draw(s: Slot): void {
    s.dirty = false;
    const on = live && s.online;
    const rfBar = s.rfBar;
    if (rfBar) {
        const none = !on || s.rfNone;
        const pct = none ? 0 : Math.round(s.rf);
        cover(rfBar, none ? 0 : s.rf);
        if (none) words(rfBar, "", DASH_TEXT, "");
        // The gear's dBm reading first where it gives one, its percentage beside it.
        else if (s.dbm !== null) words(rfBar, signed(s.dbm, 0), " dBm", `${pct} %`);
        else words(rfBar, String(pct), "%", "");
        setAttr(rfBar.meter, "aria-valuenow", String(pct));
        setAttr(rfBar.meter, "aria-valuetext", none ? "no signal" : `${s.dbm !== null ? `${s.dbm} dBm, ` : ""}${pct} percent`);
    }
    const afBar = s.afBar;
    if (afBar) {
        const none = !on || s.afNone;
        const lvl = none ? 0 : s.af;
        cover(afBar, lvl);
        let text: string;
        if (none) {
            words(afBar, "", DASH_TEXT, "");
            text = "no audio";
        } else if (s.raw) {
            words(afBar, String(Math.round(lvl)), "%", "");
            text = `${Math.round(lvl)} percent`;
        } else {
            const db = Math.round((lvl / 2 - 50) * 10) / 10;
            words(afBar, signed(db, 1), " dBFS", "");
            text = `${db.toFixed(1).replace("-", MINUS)} dBFS`;
        }
        setAttr(afBar.meter, "aria-valuenow", String(Math.round(lvl)));
        setAttr(afBar.meter, "aria-valuetext", text);
        const peak = on ? Math.round(Math.min(100, s.peak) * 2) / 2 : 0;
        if (afBar.peak && peak !== s.peakDrawn) {
            s.peakDrawn = peak;
            afBar.peak.style.transform = `translateX(${(peak - 100).toFixed(1)}%)`;
            afBar.peak.style.opacity = peak > 1 ? "1" : "0";
        }
        if (!on) s.peak = 0;
    }
}

const DASH_TEXT = "\u2014";
