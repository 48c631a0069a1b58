// What the history screens read from the server: a card's timeline points, the event log, the
// line check; and the spans of time the timeline shades (a flag up, a channel offline).
import type { EventLogReply, HistoryReply, LineCheckReply } from "./replies";
import { isNum, isObj, str } from "./util";

export interface Point {
    t: number;
    rf: number | null;
    af: number | null;
    batt: number | null;
    flags: string[];
    name: string;
}

export interface LogEvent {
    t: number;
    key: string;
    name: string;
    // The operator's name for the card when the event was read ("" when it has none).
    label: string;
    bad: boolean;
    msg: string;
}

export interface LineCheck {
    active: boolean;
    started: number | null;
    minAudio: number;
    passed: string[];
    pending: string[];
    ended: { how: "manual" | "auto"; ts: number } | null;
}

export const IDLE_CHECK: LineCheck = { active: false, started: null, minAudio: 20, passed: [], pending: [], ended: null };

// The windows each screen offers: minutes and the words on the button.
export const TIMELINE_WINDOWS: ReadonlyArray<[number, string]> = [
    [10, "10 min"],
    [30, "30 min"],
    [60, "1 h"],
    [240, "4 h"],
    [1440, "24 h"],
];
export const EVENT_WINDOWS: ReadonlyArray<[number, string]> = [
    [60, "1 h"],
    [240, "4 h"],
    [1440, "24 h"],
];
export const windowWords = (mins: number): string =>
    mins % 60 === 0 ? `${mins / 60} ${mins === 60 ? "hour" : "hours"}` : `${mins} minutes`;

const strings = (x: unknown): string[] => (Array.isArray(x) ? x.filter((s): s is string => typeof s === "string") : []);

// Battery bars as a number, null for "N/A" or anything else that is not one.
function bars(v: unknown): number | null {
    const n = typeof v === "string" && /^\d+$/.test(v.trim()) ? Number(v) : isNum(v) ? v : NaN;
    return Number.isFinite(n) ? n : null;
}

// The /history reply: card address -> points, oldest first. Anything malformed is left out.
export function parseHistory(j: HistoryReply | null): Map<string, Point[]> {
    const out = new Map<string, Point[]>();
    if (!isObj(j)) return out;
    for (const [key, list] of Object.entries(j)) {
        if (!Array.isArray(list)) continue;
        const points: Point[] = [];
        for (const p of list) {
            if (!isObj(p) || !isNum(p.t)) continue;
            points.push({
                t: p.t,
                rf: isNum(p.rf) ? p.rf : null,
                af: isNum(p.af) ? p.af : null,
                batt: bars(p.batt),
                flags: str(p.flags).split(",").filter(Boolean),
                name: str(p.name),
            });
        }
        if (points.length) out.set(key, points);
    }
    return out;
}

// The /eventlog reply's events, newest first as the server sends them.
export function parseEvents(j: EventLogReply | null): LogEvent[] {
    if (!isObj(j) || !Array.isArray(j.events)) return [];
    const out: LogEvent[] = [];
    for (const e of j.events) {
        if (!isObj(e) || !isNum(e.t) || typeof e.key !== "string") continue;
        out.push({ t: e.t, key: e.key, name: str(e.name), label: str(e.label), bad: e.kind === "bad", msg: str(e.msg) });
    }
    return out;
}

export function parseLineCheck(v: LineCheckReply | null | undefined): LineCheck {
    if (!isObj(v)) return IDLE_CHECK;
    const e = v.ended;
    const ended =
        isObj(e) && (e.how === "manual" || e.how === "auto") && isNum(e.ts) ? { how: e.how as "manual" | "auto", ts: e.ts } : null;
    return {
        active: v.active === true,
        started: isNum(v.started) ? v.started : null,
        minAudio: isNum(v.min_audio) ? v.min_audio : 20,
        passed: strings(v.passed),
        pending: v.active === true ? strings(v.pending) : [],
        ended,
    };
}

export type Span = [number, number];

// The spans of time in which `has` holds for the samples: each sample stands until the next one;
// the last one for as long as the gap before it. Touching spans are joined.
export function spans(points: Point[], has: (p: Point) => boolean): Span[] {
    const out: Span[] = [];
    for (let i = 0; i < points.length; i++) {
        if (!has(points[i]!)) continue;
        const t = points[i]!.t;
        const next = points[i + 1];
        const prev = points[i - 1];
        const end = next ? next.t : t + (prev ? t - prev.t : 2);
        const last = out[out.length - 1];
        if (last && last[1] >= t) last[1] = end;
        else out.push([t, end]);
    }
    return out;
}

// When a card was offline between `from` and `to`, from its "Went offline" and "Back online"
// events (any order). An outage that began before the window starts at `from`.
export function offlineSpans(events: LogEvent[], key: string, from: number, to: number): Span[] {
    const mine = events.filter((e) => e.key === key && (e.msg === "Went offline" || e.msg === "Back online"));
    mine.sort((a, b) => a.t - b.t);
    const out: Span[] = [];
    let since: number | null = null;
    let first = true;
    for (const e of mine) {
        if (e.msg === "Went offline") {
            if (since === null) since = e.t;
        } else {
            if (since !== null) out.push([since, e.t]);
            else if (first) out.push([from, e.t]);
            since = null;
        }
        first = false;
    }
    if (since !== null) out.push([since, to]);
    return out.filter(([a, b]) => b > from && a < to).map(([a, b]) => [Math.max(a, from), Math.min(b, to)]);
}

export const inSpans = (t: number, list: Span[]): boolean => list.some(([a, b]) => t >= a && t < b);

// A time of day in the page's own time zone, with the day in front when it is not the day of
// `now` (the server's clock).
export function clock(t: number, now: number, seconds = true): string {
    const d = new Date(t * 1000);
    const time = d.toLocaleTimeString([], {
        hour: "2-digit",
        minute: "2-digit",
        second: seconds ? "2-digit" : undefined,
        hourCycle: "h23",
    });
    if (d.toDateString() === new Date(now * 1000).toDateString()) return time;
    return `${d.toLocaleDateString([], { weekday: "short", day: "numeric", month: "short" })} ${time}`;
}
