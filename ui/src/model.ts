// The shapes the page works with: the shared view, one card per channel derived from a /status
// reply, the card kinds behind the tabs, and the sort orders.
import { ago, hue, initials, isNum, isObj, mapOf, runtime, safeKey, str } from "./util";
import { apiUrl } from "./api";
import type { CardReply, DeviceReply, StaticReply, StatusReply, Thresholds } from "./replies";

export type Kind = "mic" | "iem" | "charger";
export type ViewType = "mic" | "iem" | "batt";
export type SortMode = "custom" | "free" | "alert" | "name" | "device" | "rf" | "batt";
export type Size = "s" | "m" | "l" | "a" | "d";
export type Flag = "rf" | "clip" | "batt" | "rfint" | "tv";
export type LineCheckMark = "" | "wait" | "pass";

export const SORTS: ReadonlyArray<[SortMode, string]> = [
    ["custom", "Custom (drag)"],
    ["free", "Free space"],
    ["alert", "Alerts first"],
    ["name", "Name"],
    ["device", "Device"],
    ["rf", "RF low\u2192high"],
    ["batt", "Battery low\u2192high"],
];
export const SIZES: ReadonlyArray<[Size, string, string]> = [
    ["s", "S", "Small"],
    ["m", "M", "Medium"],
    ["l", "L", "Large"],
    ["a", "Auto", "Auto-fit (fill screen)"],
    ["d", "Dense", "Dense strips (every channel on one screen)"],
];
export const TABS: ReadonlyArray<[ViewType | "all", string]> = [
    ["all", "All"],
    ["mic", "Mics"],
    ["iem", "IEM"],
    ["batt", "Batteries"],
];
// Shorter words for a card with three or more flags, so that all of them fit on its one line.
export const FLAG_SHORT: Record<string, string> = {
    rf: "Low RF",
    clip: "Clip",
    batt: "Low batt",
    rfint: "RF int.",
    tv: "TV",
};
export const FLAG_WORDS: Record<string, string> = {
    rf: "Low RF",
    clip: "Clipping",
    batt: "Low battery",
    rfint: "RF interference",
    tv: "TV channel",
};

export interface View {
    hidden: string[];
    order: string[];
    size: Size;
    sortMode: SortMode;
    type: ViewType[];
    free: Record<string, [number, number]>;
    // Acknowledged alerts, shared by every screen: card key (or "*" for every card) -> the
    // server time of the acknowledgement. A held alert that began before it is seen.
    acks: Record<string, number>;
}

export const DEFAULT_VIEW: View = { hidden: [], order: [], size: "m", sortMode: "custom", type: [], free: {}, acks: {} };
export const ACKS_MAX = 512;
export const FREE_MAX = 100000;
const CARD_KEY = /^[\p{L}\p{N}_.:*-]{1,64}$/u;
export const cardKeyOk = (k: string): boolean => CARD_KEY.test(k);

// Reads the server's view, keeping only what this page understands.
export function parseView(v: unknown): View {
    if (!isObj(v)) return { ...DEFAULT_VIEW };
    const list = (x: unknown): string[] => (Array.isArray(x) ? x.filter((s): s is string => typeof s === "string") : []);
    const size = SIZES.find(([s]) => s === v.size)?.[0] ?? "m";
    const sortMode = SORTS.find(([s]) => s === v.sortMode)?.[0] ?? "custom";
    const type = list(v.type).filter((t): t is ViewType => t === "mic" || t === "iem" || t === "batt");
    const free: Record<string, [number, number]> = {};
    if (isObj(v.free)) {
        for (const [k, p] of Object.entries(v.free)) {
            if (Array.isArray(p) && p.length === 2 && isNum(p[0]) && isNum(p[1])) free[k] = [p[0], p[1]];
        }
    }
    const acks: Record<string, number> = {};
    if (isObj(v.acks)) {
        for (const [k, t] of Object.entries(v.acks).slice(-ACKS_MAX)) if ((k === "*" || cardKeyOk(k)) && isNum(t)) acks[k] = t;
    }
    return { hidden: list(v.hidden), order: list(v.order), size, sortMode, type, free, acks };
}

export function sameView(a: View, b: View): boolean {
    return JSON.stringify(a) === JSON.stringify(b);
}

export type { Thresholds };
export const DEFAULT_THRESHOLDS: Thresholds = { rf: 25, clip: 95, batt: 2, backup_dbm: -80 };

// One channel card as the page draws it. `sig` changes whenever anything drawn from /status
// changes; the live levels are not part of it (the meter layer draws those).
export interface CardModel {
    addr: string;
    ip: string;
    ch: string;
    kind: Kind;
    label: string;
    initials: string;
    hue: number;
    model: string;
    online: boolean;
    flags: string[];
    // In trouble now: an alert flag, offline, or an in-ear transmitter off air.
    trouble: boolean;
    // What the trouble is, in words ("Offline", "Off air", "Low RF", ...).
    troubleWords: string[];
    mhz: string;
    freqKnown: boolean;
    tv: string | null;
    quality: { percent: boolean; n: number } | null;
    antenna: string | null;
    console: number | null;
    group: string;
    tape: string;
    photo: string | null;
    photoPos: string;
    iem: boolean;
    onAir: boolean | null;
    txPower: string;
    hasRf: boolean;
    hasAf: boolean;
    raw: boolean;
    bars: number | null;
    battLow: boolean;
    battText: string;
    charge: number | null;
    chargeStatus: string;
    seen: string;
    rfLow: boolean;
    clip: boolean;
    // the line check: waiting for this mic, passed, or no check to show
    lc: LineCheckMark;
    // the levels in this /status reply, used until /meters answers and for sorting
    rf: number | null;
    af: number | null;
    dbm: number | null;
    runtimeMin: number | null;
    // what each part of the card draws, so that a part renders only when its own text changed
    parts: { head: string; freq: string; meters: string; bars: string; flags: string };
    sig: string;
}

const IEM_MODELS = ["ADTQ", "ADTD", "P10T", "P10R", "PSM", "IEM"];
const CHARGER_MODELS = ["SBC", "SBRC", "CHARGER"];

// The server's split of cards into in-ear transmitters, chargers and mics.
export function cardKind(dev: DeviceReply, card: CardReply): Kind {
    const model = str(dev.model).toUpperCase();
    if (card.iem === true || IEM_MODELS.some((m) => model.includes(m))) return "iem";
    if ("charge_status" in card || "charge_percent" in card) return "charger";
    const both = `${str(dev.model)} ${str(dev.device_id)}`.toUpperCase();
    if (CHARGER_MODELS.some((m) => both.includes(m))) return "charger";
    return "mic";
}

export const kindTab = (k: Kind): ViewType => (k === "charger" ? "batt" : k);

export const STATIC_KEYS = [
    "labels",
    "colors",
    "groups",
    "consolech",
    "iemlinks",
    "photos",
    "backups",
    "patches",
    "location",
    "tv_occupied",
    "tv_available",
] as const satisfies ReadonlyArray<keyof StaticReply>;

type Statics = Partial<StaticReply>;

// Builds the card models of one /status reply (statics already filled in), in the server's
// order: devices as listed, channels ascending. `marks` holds the line check's mark of each card.
export function deriveCards(
    j: StatusReply,
    thresholds: Thresholds,
    now: number,
    marks: ReadonlyMap<string, LineCheckMark> = new Map(),
): CardModel[] {
    const out: CardModel[] = [];
    const devices = mapOf(j.devices);
    const labels = mapOf(j.labels);
    const colors = mapOf(j.colors);
    const groups = mapOf(j.groups);
    const consolech = mapOf(j.consolech);
    const photos = mapOf(j.photos);
    const frames = mapOf(j.frames);
    for (const [ip, dev] of Object.entries(devices)) {
        if (!isObj(dev)) continue;
        const chans = mapOf(dev.channels);
        const keys = Object.keys(chans).sort((a, b) => Number(a) - Number(b) || a.localeCompare(b));
        for (const ch of keys) {
            const card = chans[ch];
            if (!isObj(card)) continue;
            const m = deriveCard(ip, ch, dev, card, { labels, colors, groups, consolech, photos, frames }, thresholds, now);
            out.push(withLineCheck(m, marks.get(m.addr) ?? ""));
        }
    }
    return out;
}

interface Annotations {
    labels: Record<string, string>;
    colors: Record<string, string>;
    groups: Record<string, string>;
    consolech: Record<string, number>;
    photos: Record<string, number>;
    frames: Record<string, number[]>;
}

// Initials and colours depend only on the text, so each is worked out once.
const initialsOf = new Map<string, string>();
const hueOf = new Map<string, number>();
function cached<T>(map: Map<string, T>, key: string, make: (k: string) => T): T {
    let v = map.get(key);
    if (v === undefined) {
        if (map.size > 4096) map.clear();
        v = make(key);
        map.set(key, v);
    }
    return v;
}

// Returns where the photo sits in its round tile so that the face box fills it: "left top width
// height" in percent of the tile, or "" when the frame cannot say.
export function faceFit(f: number[]): string {
    const [w, h, x, y, bw, bh] = f as [number, number, number, number, number, number];
    const side = Math.max(bw * w, bh * h);
    if (!(w > 0 && h > 0 && side > 0)) return "";
    const cx = (x + bw / 2) * w;
    const cy = (y + bh / 2) * h;
    const pc = (v: number) => `${((v / side) * 100).toFixed(1)}%`;
    return `${pc(side / 2 - cx)} ${pc(side / 2 - cy)} ${pc(w)} ${pc(h)}`;
}

function deriveCard(
    ip: string,
    ch: string,
    dev: DeviceReply,
    card: CardReply,
    a: Annotations,
    thr: Thresholds,
    now: number,
): CardModel {
    const addr = `${ip}:${ch}`;
    const sk = safeKey(addr);
    const online = card.online === true && dev.online !== false;
    const label = str(a.labels[addr]) || str(card.name) || `Ch ${ch}`;
    const flags = online && Array.isArray(card.flags) ? card.flags.filter((f): f is string => typeof f === "string") : [];
    const kind = cardKind(dev, card);
    const iem = card.iem === true || kind === "iem";
    const ftext = str(card.frequency);
    const freqKnown = /^\d+\.\d+/.test(ftext);
    const mhz = freqKnown ? ftext.split(" ")[0]! : "---.---";

    let quality: CardModel["quality"] = null;
    if (isNum(card.q_level)) {
        const percent = str(dev.vendor) === "Sennheiser";
        quality = { percent, n: percent ? Math.round(card.q_level) : Math.max(0, Math.min(5, Math.round(card.q_level))) };
    }
    const antenna = typeof card.antenna === "string" && card.antenna.length === 2 ? card.antenna.toUpperCase() : null;
    const con = a.consolech[addr];
    const stamp = a.photos[sk];
    const photo = isNum(stamp) ? apiUrl("/photo", { key: addr, v: stamp }) : null;
    const frame = a.frames[sk];
    let photoPos = "";
    if (photo && Array.isArray(frame) && frame.length === 6 && frame.every(isNum)) photoPos = faceFit(frame);
    const bars = isNum(card.battery) ? Math.max(0, Math.min(5, Math.round(card.battery))) : null;
    const battLow = flags.includes("batt") || (bars !== null && bars <= thr.batt);
    const runtimeMin = isNum(card.battery_runtime) && card.battery_runtime <= 65532 ? card.battery_runtime : null;
    const charge = isNum(card.charge_percent) ? Math.max(0, Math.min(100, Math.round(card.charge_percent))) : null;
    let battText = runtime(runtimeMin);
    if (runtimeMin === null && charge !== null) battText = `${charge}% charged`;
    const seen = online ? "" : isNum(card.last_seen) ? `Last seen ${ago(now - card.last_seen)}` : "Not seen yet";
    const onAir = card.on_air === true ? true : card.on_air === false ? false : null;
    const txPower = str(card.tx_power).trim();
    const hasAf = kind !== "charger" && (!iem || isNum(card.audio_level));
    const troubleWords = !online ? ["Offline"] : flags.map((f) => FLAG_WORDS[f] ?? f);
    if (online && iem && onAir === false) troubleWords.unshift("Off air");
    const m: CardModel = {
        addr,
        ip,
        ch,
        kind,
        label,
        initials: cached(initialsOf, label, initials),
        hue: cached(hueOf, addr, hue),
        model: str(dev.model) || "Unknown model",
        online,
        flags,
        trouble: troubleWords.length > 0,
        troubleWords,
        mhz,
        freqKnown,
        tv: card.tv_occupied === true ? `TV ${isNum(card.tv_channel) ? card.tv_channel : ""}`.trim() : null,
        quality,
        antenna,
        console: isNum(con) ? con : null,
        group: str(a.groups[addr]),
        tape: str(a.colors[addr]),
        photo,
        photoPos,
        iem,
        onAir,
        txPower,
        hasRf: !iem && kind !== "charger",
        hasAf,
        raw: card.audio_raw === true,
        bars,
        battLow,
        battText,
        charge,
        chargeStatus: str(card.charge_status),
        seen,
        rfLow: flags.includes("rf") || (online && antenna === "XX"),
        clip: flags.includes("clip"),
        lc: "",
        rf: online && isNum(card.rf_level) ? card.rf_level : null,
        af: online && isNum(card.audio_level) ? card.audio_level : null,
        dbm: online && isNum(card.rf_dbm) ? card.rf_dbm : null,
        runtimeMin,
        parts: { head: "", freq: "", meters: "", bars: "", flags: "" },
        sig: "",
    };
    sign(m);
    return m;
}

// The card with the line check's mark set: the same object when the mark is unchanged, else a
// copy whose signature changed with it.
export function withLineCheck(m: CardModel, lc: LineCheckMark): CardModel {
    if (m.lc === lc && m.sig) return m;
    const c = { ...m, lc };
    sign(c);
    return c;
}

// Fills in what each part of the card draws and the card's signature.
function sign(m: CardModel): void {
    const quality = m.quality;
    const p = (m.parts = {
        head: `${m.label}|${m.model}|${m.photo}|${m.photoPos}|${m.lc}`,
        freq: `${m.mhz}|${m.freqKnown}`,
        meters: `${m.kind}|${m.iem}|${m.online}|${m.onAir}|${m.txPower}|${m.hasAf}|${m.rfLow}|${m.clip}|${m.charge}|${m.chargeStatus}`,
        bars: `${m.bars}|${m.battLow}`,
        flags: `${m.online}|${m.flags.join(",")}|${m.seen}`,
    });
    // The battery time, the antenna letters and the quality level are not part of it: the card
    // writes those itself (hot.ts).
    m.sig = `${m.kind}#${m.online}#${m.trouble}#${m.tape}#${m.group}#${m.console}#${m.tv}#${m.antenna !== null}#${
        quality ? quality.percent : ""}#${p.head}#${p.freq}#${p.meters}#${p.bars}#${p.flags}`;
}

// The cards to draw, in the order the view asks for. `held` holds the cards whose trouble is
// held until seen: "Alerts first" keeps them up with the cards in trouble, so that a card that
// flaps moves up once and stays until someone acknowledges it.
export function arrange(cards: CardModel[], view: View, held: ReadonlySet<string> = new Set()): CardModel[] {
    const hidden = new Set(view.hidden);
    const types = new Set(view.type);
    const shown = cards.filter((c) => !hidden.has(c.addr) && (types.size === 0 || types.has(kindTab(c.kind))));
    const pos = customRank(cards, view.order);
    const byCustom = (a: CardModel, b: CardModel) => pos.get(a.addr)! - pos.get(b.addr)!;
    const sorted = shown.slice();
    switch (view.sortMode) {
        case "custom":
        case "free":
            sorted.sort(byCustom);
            break;
        case "alert": {
            const rank = (c: CardModel) => (c.trouble || held.has(c.addr) ? 0 : 1);
            sorted.sort((a, b) => rank(a) - rank(b) || byCustom(a, b));
            break;
        }
        case "name":
            sorted.sort((a, b) => a.label.localeCompare(b.label, undefined, { numeric: true, sensitivity: "base" }) || byCustom(a, b));
            break;
        case "device":
            sorted.sort((a, b) => ipCompare(a.ip, b.ip) || Number(a.ch) - Number(b.ch));
            break;
        case "rf": {
            // Five-percent steps, so that cards do not swap places on every flicker of the level.
            const level = (c: CardModel) => (!c.hasRf ? 1000 : !c.online ? -1 : c.rf === null ? 999 : Math.floor(c.rf / 5));
            sorted.sort((a, b) => level(a) - level(b) || byCustom(a, b));
            break;
        }
        case "batt": {
            const level = (c: CardModel) =>
                c.bars === null ? (c.charge !== null ? c.charge / 20 + 6 : 1000) : c.bars * 1000 + (c.runtimeMin ?? 999) / 1000;
            sorted.sort((a, b) => level(a) - level(b) || byCustom(a, b));
            break;
        }
    }
    return sorted;
}

// Each card's place in the custom order: the view's order first, then the rest as the server
// lists them.
export function customRank(cards: CardModel[], order: string[]): Map<string, number> {
    const pos = new Map<string, number>();
    order.forEach((k, i) => {
        if (!pos.has(k)) pos.set(k, i);
    });
    let next = order.length;
    for (const c of cards) if (!pos.has(c.addr)) pos.set(c.addr, next++);
    return pos;
}

function ipCompare(a: string, b: string): number {
    const pa = a.split(".").map(Number);
    const pb = b.split(".").map(Number);
    for (let i = 0; i < 4; i++) {
        const d = (pa[i] ?? 0) - (pb[i] ?? 0);
        if (d) return d;
    }
    return a.localeCompare(b);
}

// Fills the statics the server left out of a lean reply from the ones kept, or keeps the ones of a
// whole reply.
export function fillStatics(j: StatusReply, saved: Statics, haveRev: boolean): void {
    const lean = j.static_same === true && haveRev;
    for (const k of STATIC_KEYS) copyKey(lean ? saved : j, lean ? j : saved, k);
}
function copyKey<K extends keyof Statics>(from: Statics, to: Statics, k: K): void {
    to[k] = from[k];
}
export type { Statics };
