// A card's timeline: RF, audio and battery over the chosen window as three charts that share one
// time axis and one cursor, with the times a flag was up shaded red and the times the channel was
// offline hatched grey. Read again every five seconds while it is open.
import uPlot from "uplot";
import "uplot/dist/uPlot.min.css";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { apiUrl, failureText, refusalText, request } from "../api";
import {
    TIMELINE_WINDOWS, clock, inSpans, offlineSpans, parseEvents, parseHistory, spans, windowWords,
    type LogEvent, type Point, type Span,
} from "../history";
import { FLAG_WORDS } from "../model";
import { readReply, type EventLogReply, type HistoryReply } from "../replies";
import { app, closeDialog, openTimeline, rerender, serverNow } from "../state";
import { dbfsText, levelToDbfs, signed } from "../util";
import { Dialog, Icon } from "./common";
import { usePoll } from "./poll";
import { Segments } from "./segments";

const REFRESH_MS = 5000;

// One read of a window: its bounds in server time and what the server had in it.
interface Fetched {
    mins: number;
    from: number;
    to: number;
    points: Map<string, Point[]>;
    events: LogEvent[];
}

type Metric = "rf" | "af" | "batt";

interface ChartDef {
    key: Metric;
    label: string;
    unit: string;
    flags: string[];
    color: string;
    fill: string;
    max: number;
    // the levels written on the axis: all of them, and the few for a short chart
    splits: [number[], number[]];
    stepped: boolean;
}

// Each chart shades the flags that belong to what it shows.
const CHARTS: ChartDef[] = [
    {
        key: "rf", label: "RF", unit: "%", flags: ["rf", "rfint", "tv"], color: "#47c1ff", fill: "rgba(71, 193, 255, 0.13)",
        max: 100, splits: [[0, 25, 50, 75, 100], [0, 50, 100]], stepped: false,
    },
    {
        // Drawn on the gear's 0 to 100 level, labelled in dBFS (every 20 is 10 dB).
        key: "af", label: "Audio", unit: "dBFS", flags: ["clip"], color: "#3ddc84", fill: "rgba(61, 220, 132, 0.12)",
        max: 100, splits: [[0, 20, 40, 60, 80, 100], [0, 40, 80]], stepped: false,
    },
    {
        key: "batt", label: "Battery", unit: "bars", flags: ["batt"], color: "#3ddc84", fill: "rgba(61, 220, 132, 0.22)",
        max: 5, splits: [[0, 1, 2, 3, 4, 5], [0, 2, 4]], stepped: true,
    },
];

const FLAG_FILL = "rgba(255, 90, 95, 0.26)";
const FLAG_EDGE = "#ff5a5f";
const AXIS_FONT = `650 13px ${getComputedStyle(document.documentElement).getPropertyValue("--sans") || "sans-serif"}`;

// Reads /history and /eventlog (for the offline spans) for the last `mins` minutes, again every
// five seconds. Keeps the last good answer on screen when a read fails.
function useWindow(mins: number): { win: Fetched | null; error: string; loading: boolean } {
    const [win, setWin] = useState<Fetched | null>(null);
    const [error, setError] = useState("");
    const [loading, setLoading] = useState(true);
    useEffect(() => {
        setLoading(true);
    }, [mins]);
    usePoll(
        async (current) => {
            try {
                const [h, e] = await Promise.all([
                    request("GET", "/history", { mins }, 8000),
                    request("GET", "/eventlog", { mins }, 8000),
                ]);
                if (!h.ok) throw new Error(await refusalText(h));
                const points = parseHistory(await readReply<HistoryReply>(h));
                const events = e.ok ? parseEvents(await readReply<EventLogReply>(e)) : [];
                const to = serverNow();
                if (!current()) return;
                setWin({ mins, from: to - mins * 60, to, points, events });
                setError("");
            } catch (err) {
                if (!current()) return;
                setError(failureText(err));
            }
            if (current()) setLoading(false);
        },
        REFRESH_MS,
        [mins],
    );
    return { win, error, loading };
}

// The shaded spans of one channel in a window.
interface Marks {
    points: Point[];
    off: Span[];
    flagged: Record<Metric, Span[]>;
}

function marksOf(win: Fetched | null, addr: string): Marks {
    const points = win?.points.get(addr) ?? [];
    const off = win ? offlineSpans(win.events, addr, win.from, win.to) : [];
    const flagged = {} as Record<Metric, Span[]>;
    for (const c of CHARTS) flagged[c.key] = spans(points, (p) => p.flags.some((f) => c.flags.includes(f)));
    return { points, off, flagged };
}

// How often each flag came up in the window, in words: "Low RF 3 times".
function flagCounts(points: Point[], flags: string[]): string[] {
    const out: string[] = [];
    for (const f of flags) {
        let n = 0;
        let all = points.length > 0;
        for (let i = 0; i < points.length; i++) {
            const on = points[i]!.flags.includes(f);
            if (on && !(i > 0 && points[i - 1]!.flags.includes(f))) n++;
            if (!on) all = false;
        }
        if (all) out.push(`${FLAG_WORDS[f] ?? f} all along`);
        else if (n) out.push(`${FLAG_WORDS[f] ?? f} ${n === 1 ? "once" : `${n} times`}`);
    }
    return out;
}

const hourMinute = (t: number) =>
    new Date(t * 1000).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit", hourCycle: "h23" });

function valueText(metric: Metric, v: number | null): string {
    if (v === null) return "\u2014";
    if (metric === "batt") return `${v} ${v === 1 ? "bar" : "bars"}`;
    if (metric === "af") return `${dbfsText(v)} dBFS`;
    return `${Math.round(v)} %`;
}

// The one line under the window choice: the sample under the cursor, else the newest.
function readout(p: Point | undefined, off: boolean, now: number): string {
    if (!p) return "No sample here";
    if (off) return `${clock(p.t, now)}  \u00b7  Offline`;
    const parts = [
        `RF ${valueText("rf", p.rf)}`,
        `Audio ${valueText("af", p.af)}`,
        `Battery ${valueText("batt", p.batt)}`,
        p.flags.length ? p.flags.map((f) => FLAG_WORDS[f] ?? f).join(", ") : "No flags",
    ];
    return `${clock(p.t, now)}  \u00b7  ${parts.join("  \u00b7  ")}`;
}

let hatch: CanvasPattern | null = null;
function offlinePattern(ctx: CanvasRenderingContext2D): CanvasPattern | string {
    if (hatch) return hatch;
    const c = document.createElement("canvas");
    c.width = c.height = 10;
    const g = c.getContext("2d");
    if (!g) return "rgba(163, 177, 194, 0.18)";
    g.fillStyle = "rgba(163, 177, 194, 0.10)";
    g.fillRect(0, 0, 10, 10);
    g.strokeStyle = "rgba(163, 177, 194, 0.45)";
    g.lineWidth = 1.5;
    g.beginPath();
    g.moveTo(-2, 12);
    g.lineTo(12, -2);
    g.stroke();
    hatch = ctx.createPattern(c, "repeat");
    return hatch ?? "rgba(163, 177, 194, 0.18)";
}

// Fills the spans over the plot area: `edge` draws a solid strip along the top as well, so that
// a short span still shows under a line.
function fillSpans(u: uPlot, list: Span[], fill: string | CanvasPattern, edge: string | null): void {
    if (!list.length) return;
    const { ctx } = u;
    const { left, top, width, height } = u.bbox;
    ctx.save();
    for (const [a, b] of list) {
        let x0 = Math.max(left, u.valToPos(a, "x", true));
        let x1 = Math.min(left + width, u.valToPos(b, "x", true));
        if (x1 <= left || x0 >= left + width) continue;
        if (x1 - x0 < 3) {
            const mid = (x0 + x1) / 2;
            x0 = mid - 1.5;
            x1 = mid + 1.5;
        }
        ctx.fillStyle = fill;
        ctx.fillRect(x0, top, x1 - x0, height);
        if (edge) {
            ctx.fillStyle = edge;
            ctx.fillRect(x0, top, x1 - x0, 4 * uPlot.pxRatio);
        }
    }
    ctx.restore();
}

// A dashed line at the alert threshold, with its words at the right end.
function drawThreshold(u: uPlot, value: number, text: string): void {
    const { ctx } = u;
    const { left, top, width, height } = u.bbox;
    const y = Math.round(u.valToPos(value, "y", true));
    if (y < top || y > top + height) return;
    const px = uPlot.pxRatio;
    ctx.save();
    ctx.strokeStyle = "rgba(255, 194, 51, 0.85)";
    ctx.lineWidth = 1.5 * px;
    ctx.setLineDash([6 * px, 5 * px]);
    ctx.beginPath();
    ctx.moveTo(left, y);
    ctx.lineTo(left + width, y);
    ctx.stroke();
    ctx.setLineDash([]);
    ctx.font = AXIS_FONT.replace("13px", `${Math.round(12 * px)}px`);
    ctx.textAlign = "right";
    ctx.textBaseline = y - top > 20 * px ? "bottom" : "top";
    const tw = ctx.measureText(text).width;
    const ty = ctx.textBaseline === "bottom" ? y - 3 * px : y + 3 * px;
    ctx.fillStyle = "rgba(13, 18, 23, 0.8)";
    ctx.fillRect(left + width - tw - 10 * px, ctx.textBaseline === "bottom" ? ty - 15 * px : ty, tw + 8 * px, 15 * px);
    ctx.fillStyle = "#ffc233";
    ctx.fillText(text, left + width - 6 * px, ty);
    ctx.restore();
}

interface Live {
    win: Fetched | null;
    marks: Marks;
    now: number;
}

function Charts({ win, addr }: { win: Fetched | null; addr: string }) {
    const box = useRef<HTMLDivElement>(null);
    const line = useRef<HTMLParagraphElement>(null);
    const plots = useRef<uPlot[]>([]);
    const live = useRef<Live>({ win, marks: marksOf(win, addr), now: serverNow() });
    live.current = { win, marks: marksOf(win, addr), now: serverNow() };

    const showLine = (idx: number | null | undefined) => {
        const { marks, now } = live.current;
        const p = idx === null || idx === undefined ? marks.points[marks.points.length - 1] : marks.points[idx];
        const text = marks.points.length ? readout(p, p ? inSpans(p.t, marks.off) : false, now) : "";
        if (line.current && line.current.textContent !== text) line.current.textContent = text;
    };

    // The three charts live as long as the dialog, each the size of its slot (the slots share the
    // dialog's height); each new window of data goes into them.
    useLayoutEffect(() => {
        const el = box.current;
        if (!el) return;
        const slots = Array.from(el.querySelectorAll<HTMLElement>(".tl-plot"));
        const size = (slot: HTMLElement) => ({ width: Math.max(200, slot.clientWidth), height: Math.max(80, slot.clientHeight) });
        const sync = `tl-${Math.random()}`;
        const made = CHARTS.map((c, i) => {
            const last = i === CHARTS.length - 1;
            const opts: uPlot.Options = {
                ...size(slots[i]!),
                legend: { show: false },
                // The same margins on every chart, so that their time axes line up.
                padding: [10, 22, last ? 0 : 4, 0],
                cursor: { sync: { key: sync }, drag: { x: false, y: false, setScale: false }, y: false, points: { size: 9 } },
                scales: {
                    x: { time: true, range: () => [live.current.win?.from ?? serverNow() - 600, live.current.win?.to ?? serverNow()] },
                    y: { range: [0, c.max] },
                },
                axes: [
                    {
                        show: last,
                        stroke: "#a3b1c2",
                        font: AXIS_FONT,
                        size: 34,
                        space: 76,
                        values: (_u, ticks) => ticks.map((t) => hourMinute(t)),
                        grid: { stroke: "#1f2933", width: 1 },
                        ticks: { stroke: "#2a3644", width: 1, size: 5 },
                    },
                    {
                        stroke: "#a3b1c2",
                        font: AXIS_FONT,
                        size: 50,
                        gap: 6,
                        splits: (u) => c.splits[u.height - (last ? 34 : 0) < 130 ? 1 : 0]!,
                        values: (_u, vals) => vals.map((v) => (c.key === "af" ? signed(levelToDbfs(v), 0) : String(v))),
                        grid: { stroke: "#222c38", width: 1 },
                        ticks: { show: false },
                    },
                ],
                series: [
                    {},
                    {
                        label: c.label,
                        stroke: c.color,
                        width: c.stepped ? 2 : 1.75,
                        fill: c.fill,
                        spanGaps: false,
                        points: { show: false },
                        paths: c.stepped ? uPlot.paths.stepped!({ align: 1 }) : undefined,
                    },
                ],
                hooks: {
                    drawClear: [
                        (u) => {
                            const m = live.current.marks;
                            fillSpans(u, m.off, offlinePattern(u.ctx), null);
                            fillSpans(u, m.flagged[c.key], FLAG_FILL, FLAG_EDGE);
                        },
                    ],
                    draw: [
                        (u) => {
                            const t = app.thresholds;
                            if (c.key === "rf") drawThreshold(u, t.rf, `Low RF below ${t.rf} %`);
                            else if (c.key === "af") drawThreshold(u, t.clip, `Clipping at ${dbfsText(t.clip)} dBFS`);
                            else drawThreshold(u, t.batt, `Low at ${t.batt} ${t.batt === 1 ? "bar" : "bars"}`);
                        },
                    ],
                    setCursor: [(u) => showLine(u.cursor.idx)],
                },
            };
            return new uPlot(opts, [[], []], slots[i]!);
        });
        plots.current = made;
        const fit = () => {
            made.forEach((u, i) => {
                const s = size(slots[i]!);
                if (u.width !== s.width || u.height !== s.height) u.setSize(s);
            });
        };
        const ro = new ResizeObserver(fit);
        for (const slot of slots) ro.observe(slot);
        return () => {
            ro.disconnect();
            for (const u of made) u.destroy();
            plots.current = [];
        };
    }, []);

    useEffect(() => {
        const { marks } = live.current;
        const xs = marks.points.map((p) => p.t);
        CHARTS.forEach((c, i) => {
            const u = plots.current[i];
            if (!u) return;
            // Nothing is drawn across a time the channel was offline.
            const ys = marks.points.map((p) => (inSpans(p.t, marks.off) ? null : p[c.key]));
            u.setData([xs, ys as number[]]);
        });
        showLine(null);
    }, [win, addr]);

    const { marks } = live.current;
    const offCount = marks.off.length;
    return (
        <div class="tl-charts" ref={box}>
            <p class="tl-readout" ref={line} aria-hidden="true" />
            {CHARTS.map((c) => {
                const values = marks.points.map((p) => p[c.key]).filter((v): v is number => v !== null);
                const last = marks.points[marks.points.length - 1];
                const offNow = last !== undefined && inSpans(last.t, marks.off);
                const newest = last && !offNow ? last[c.key] : null;
                const words = flagCounts(marks.points, c.flags);
                const none = win !== null && values.length === 0;
                const summary = values.length
                    ? `${c.label} over the last ${windowWords(win!.mins)}: lowest ${valueText(c.key, Math.min(...values))}, highest ${valueText(
                          c.key,
                          Math.max(...values),
                      )}, now ${offNow ? "offline" : valueText(c.key, newest)}. ${words.length ? words.join(", ") : "No flags"}.`
                    : `${c.label}: no values in this window`;
                return (
                    <section class={`tl-chart tl-${c.key}`} key={c.key}>
                        <div class="tl-head">
                            <span class="tl-lab">
                                <i class="sw" style={{ background: c.color }} />
                                {c.label}
                                <small>{c.unit}</small>
                            </span>
                            <span class="tl-now">{offNow ? "Offline" : newest === null ? "" : valueText(c.key, newest)}</span>
                            <span class={`tl-flags${words.length ? " on" : ""}`}>
                                {words.length ? (
                                    <>
                                        <Icon name="warn" />
                                        {words.join(" \u00b7 ")}
                                    </>
                                ) : (
                                    `No ${c.label === "Audio" ? "clipping" : c.label === "Battery" ? "low battery" : "RF flags"}`
                                )}
                            </span>
                        </div>
                        <div class="tl-plot" role="img" aria-label={summary}>
                            {none && <p class="tl-none">{marks.points.length ? `This channel reports no ${c.label === "RF" ? "RF level" : c.label === "Audio" ? "audio level" : "battery"}` : "No samples in this window yet"}</p>}
                        </div>
                    </section>
                );
            })}
            <p class="tl-off-note">{offCount ? `Offline ${offCount === 1 ? "once" : `${offCount} times`} in this window (hatched grey)` : ""}</p>
        </div>
    );
}

function Legend() {
    return (
        <ul class="tl-legend" aria-label="Legend">
            <li>
                <i class="sw flag" />
                Red: a flag was up
            </li>
            <li>
                <i class="sw off" />
                Hatched: offline
            </li>
            <li>
                <i class="sw thr" />
                Dashed: alert threshold
            </li>
        </ul>
    );
}

let lastMins = 10;

function TimelineBody({ addr }: { addr: string }) {
    const [mins, setMins] = useState(lastMins);
    lastMins = mins;
    const { win, error, loading } = useWindow(mins);
    const points = win?.points.get(addr) ?? [];
    const newest = points[points.length - 1];
    let status: { kind: "" | "error"; text: string };
    if (error) status = { kind: "error", text: `Could not read the history: ${error}. Trying again every 5 s.` };
    else if (!win || (loading && win.mins !== mins)) status = { kind: "", text: "Loading\u2026" };
    else if (!points.length) status = { kind: "", text: `No samples of this channel in the last ${windowWords(win.mins)} yet.` };
    else
        status = {
            kind: "",
            text: `${points.length} ${points.length === 1 ? "sample" : "samples"}, the newest at ${clock(newest!.t, win.to)}. Updates every 5 s.`,
        };
    return (
        <>
            <div class="form-body tl-body">
                <div class="tl-bar">
                    <label class="sel">
                        <span>Channel</span>
                        <select
                            id="tlCard"
                            value={addr}
                            data-autofocus=""
                            onChange={(e) => {
                                app.timelineAddr = (e.currentTarget as HTMLSelectElement).value;
                                rerender();
                            }}
                        >
                            {app.cards.map((c) => (
                                <option value={c.addr} key={c.addr}>
                                    {`${c.label} \u00b7 Ch ${c.ch} \u00b7 ${c.model} \u00b7 ${c.ip}`}
                                </option>
                            ))}
                            {!app.byAddr.has(addr) && <option value={addr}>{addr}</option>}
                        </select>
                    </label>
                    <Segments label="Time window" id="tlWin" options={TIMELINE_WINDOWS} value={mins} onPick={setMins} />
                </div>
                <Legend />
                <Charts win={win} addr={addr} />
            </div>
            <footer class="tl-foot">
                <p class={`form-status${status.kind ? ` ${status.kind}` : ""}`} id="tlStatus" role="status">
                    {status.text}
                </p>
                <a
                    class="btn"
                    id="tlCsv"
                    href={apiUrl("/history.csv", { mins })}
                    download="Quorvel-timeline.csv"
                    title={`Every sample of every channel in the last ${windowWords(mins)}, for a spreadsheet`}
                >
                    <Icon name="download" />
                    Download timeline CSV
                </a>
            </footer>
        </>
    );
}

export function TimelineDialog() {
    const open = app.dialog === "timeline";
    const c = app.byAddr.get(app.timelineAddr);
    return (
        <Dialog id="tlDlg" class="wide tall" open={open} title={`Timeline: ${c ? c.label : app.timelineAddr}`} onClose={closeDialog}>
            {open && <TimelineBody addr={app.timelineAddr} />}
        </Dialog>
    );
}

// T: the timeline of the card that has the focus (or holds it), else of the first card.
export function timelineOfFocus(): void {
    const el = document.activeElement?.closest<HTMLElement>(".card[data-addr]");
    openTimeline(el?.dataset.addr);
}
