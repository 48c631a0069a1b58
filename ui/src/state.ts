// The page's state, the two polls that feed it, and every change the page sends. The whole page
// is drawn from `app` by one synchronous render, so a poll is on screen when its apply returns.
import { refusalText, request, send, type Query } from "./api";
import { IDLE_CHECK, parseLineCheck, type LineCheck } from "./history";
import * as meters from "./meters";
import { writeHot } from "./hot";
import {
    ACKS_MAX, DEFAULT_THRESHOLDS, DEFAULT_VIEW, SIZES, SORTS, arrange, deriveCards, fillStatics, parseView, sameView, withLineCheck,
    type CardModel, type Size, type SortMode, type Statics, type Thresholds, type View,
} from "./model";
import { isBackupRow, readReply, type BackupRow, type ChangeReply, type LineCheckReply, type MetersReply, type StatusReply } from "./replies";
import { ACCENT_DEFAULT, accentOk, isNum, isObj, store, stored, str } from "./util";

export type Conn = "connecting" | "ok" | "down" | "denied";
export type DialogName =
    | "doc" | "thresholds" | "settings" | "hidden" | "keys" | "about" | "timeline" | "events" | "linecheck" | "gear"
    | "chat" | "report" | "pair" | "apps" | "net" | "scenes" | "startup" | "notes" | "spectrum" | "location"
    | "suggest" | "backups";
export type DocName = "guide" | "privacy" | "eula";

// A card's trouble, held until someone acknowledges it: what it was, when it began (server
// time) and when it ended (null while it lasts).
export interface Held {
    what: string[];
    since: number;
    until: number | null;
}

export interface Toast {
    id: number;
    text: string;
    error: boolean;
}

const GROUP_KEY = "qv.group"; // this screen's group filter, kept by this browser

export const app = {
    conn: "connecting" as Conn,
    rev: null as number | null,
    statics: {} as Statics,
    // The last /status reply, its statics filled in when the server left them out.
    last: null as StatusReply | null,
    host: false,
    demo: null as boolean | null,
    hostLabel: "",
    accent: ACCENT_DEFAULT,
    version: "",
    codename: "",
    nativeAlerts: null as boolean | null,
    thresholds: { ...DEFAULT_THRESHOLDS } as Thresholds,
    now: 0,
    nowAt: 0,
    dirty: false,
    startupPrompt: false,
    cards: [] as CardModel[],
    byAddr: new Map<string, CardModel>(),
    // Trouble held until seen, by card (see noteTrouble).
    held: new Map<string, Held>(),
    shown: [] as CardModel[],
    view: { ...DEFAULT_VIEW } as View,
    viewPending: 0,
    viewSettledAt: 0,
    dialog: null as DialogName | null,
    doc: "guide" as DocName,
    toasts: [] as Toast[],
    toggling: false,
    notifying: false,
    metersAt: -Infinity,
    announce: "",
    linecheck: IDLE_CHECK as LineCheck,
    lineCheckSettledAt: 0,
    timelineAddr: "",
    notesAddr: "", // the card whose notes dialog is open
    suggestAddr: "", // the card whose frequency suggestions are open
    // The backup frequencies with their risk, as the last /status gave them.
    backups: [] as BackupRow[],
    // The group filter of this screen ("" shows every group); kept by this browser only.
    group: stored(GROUP_KEY),
};

// Apply times in milliseconds, for the page tests (performance.now() around each apply).
export const perf = { status: [] as number[], meters: [] as number[] };
function keep(list: number[], ms: number): void {
    list.push(ms);
    if (list.length > 200) list.shift();
}

let draw: () => void = () => {};
export function setRenderer(fn: () => void): void {
    draw = fn;
}
export function rerender(): void {
    draw();
}

// ---------- toasts ----------
let toastId = 0;
export function toast(text: string, error = false): void {
    const t = { id: ++toastId, text, error };
    app.toasts = [...app.toasts, t].slice(-4);
    rerender();
    setTimeout(() => {
        app.toasts = app.toasts.filter((x) => x !== t);
        rerender();
    }, error ? 7000 : 4000);
}

// POSTs a change; a refusal or failure shows in a toast. Gives the reply, or null.
export async function post(path: string, query: Query | null, what: string, body?: unknown): Promise<ChangeReply | null> {
    const r = await send(path, query, body);
    if (r.error !== undefined) {
        toast(`${what}: ${r.error}`, true);
        return null;
    }
    return r.reply;
}

// ---------- /status ----------
const STATUS_EVERY_MS = 1000;
const STATUS_TIMEOUT_MS = 1800;
const METERS_EVERY_MS = 200;
const METERS_TIMEOUT_MS = 1000;
const METERS_FRESH_MS = 1500;

let accentShown = "";

export const serverNow = (): number => app.now + (performance.now() - app.nowAt) / 1000;

export function applyStatus(j: StatusReply, sentAt = performance.now()): void {
    const t0 = performance.now();
    fillStatics(j, app.statics, app.rev !== null);
    if (j.static_same !== true) app.rev = isNum(j.static_rev) ? j.static_rev : null;
    app.last = j;
    app.now = isNum(j.now) ? j.now : Date.now() / 1000;
    app.nowAt = performance.now();
    app.host = j.host === true;
    app.demo = typeof j.demo === "boolean" ? j.demo : null;
    app.hostLabel = str(j.host_label);
    app.accent = accentOk(j.accent) ? j.accent.toLowerCase() : ACCENT_DEFAULT;
    app.version = str(j.version);
    app.codename = str(j.codename);
    app.nativeAlerts = typeof j.native_alerts === "boolean" ? j.native_alerts : null;
    app.dirty = j.dirty === true;
    app.startupPrompt = j.startup_prompt === true;
    if (isObj(j.thresholds)) {
        const t = j.thresholds;
        for (const k of Object.keys(DEFAULT_THRESHOLDS) as Array<keyof Thresholds>) {
            app.thresholds[k] = isNum(t[k]) ? t[k] : DEFAULT_THRESHOLDS[k];
        }
    }
    meters.setLimits(app.thresholds.rf);
    // A view change of this page that the server had not seen when this reply left wins.
    if (app.viewPending === 0 && sentAt > app.viewSettledAt) {
        const v = parseView(j.view);
        if (!sameView(v, app.view)) app.view = v;
    }

    takeLineCheck(j.linecheck, sentAt);
    if (Array.isArray(j.backups)) app.backups = j.backups.filter(isBackupRow);

    const cards = deriveCards(j, app.thresholds, app.now, lineCheckMarks());
    const fresh = performance.now() - app.metersAt < METERS_FRESH_MS;
    const byAddr = new Map<string, CardModel>();
    for (const c of cards) {
        // Keep the old object when nothing drawn changed, so the card skips its render.
        const old = app.byAddr.get(c.addr);
        const m =
            old && old.sig === c.sig
                ? Object.assign(old, {
                      rf: c.rf, af: c.af, dbm: c.dbm, runtimeMin: c.runtimeMin,
                      battText: c.battText, antenna: c.antenna, quality: c.quality,
                  })
                : c;
        byAddr.set(c.addr, m);
        meters.cardInfo(c.addr, c.online, c.raw, c.flags.includes("rf"));
        if (!fresh) meters.fromStatus(c.addr, c.rf, c.af, c.dbm);
    }
    for (const addr of app.byAddr.keys()) if (!byAddr.has(addr)) meters.forget(addr);
    app.cards = cards.map((c) => byAddr.get(c.addr)!);
    app.byAddr = byAddr;
    noteTrouble();
    app.shown = shownCards();
    if (accentShown !== app.accent) {
        accentShown = app.accent;
        document.documentElement.style.setProperty("--accent", app.accent);
    }
    // The open show's name, marked while it has unsaved changes.
    const file = str(j.current_file);
    const show = file ? file.split(/[\\/]/).pop() || file : "Untitled show";
    const title = `${app.dirty ? "*" : ""}${show} \u2014 Quorvel${app.hostLabel ? ` (${app.hostLabel})` : ""}`;
    if (document.title !== title) document.title = title;
    draw();
    for (const c of app.cards) writeHot(c);
    keep(perf.status, performance.now() - t0);
}

function setConn(state: Conn): void {
    if (app.conn === state) return;
    app.conn = state;
    meters.setLive(state === "ok");
    draw();
}

// The status poll runs once a second, and at once (one at a time, at most every STATUS_SOON_MS)
// when the meters, five times a second, see something the last /status did not: a channel
// online or offline against it, RF crossing the Low RF threshold. Flags and meters then agree on
// screen within one round trip, and a unit that drops out is counted at once.
const STATUS_SOON_MS = 400;
let statusTimer = 0;
let statusBusy = false;
let statusAgain = false;
let statusSentAt = -Infinity;

function statusSoon(): void {
    if (statusBusy) {
        statusAgain = true;
        return;
    }
    const wait = Math.max(0, statusSentAt + STATUS_SOON_MS - performance.now());
    clearTimeout(statusTimer);
    statusTimer = window.setTimeout(pollStatus, wait);
}

async function pollStatus(): Promise<void> {
    if (statusBusy) return;
    statusBusy = true;
    statusAgain = false;
    clearTimeout(statusTimer);
    let body: StatusReply | null = null;
    const sentAt = performance.now();
    try {
        const res = await request("GET", "/status", app.rev !== null ? { rev: app.rev } : null, STATUS_TIMEOUT_MS);
        if (res.status === 403) setConn("denied");
        else if (!res.ok) throw new Error(`status ${res.status}`);
        else body = await readReply<StatusReply>(res);
    } catch {
        setConn("down");
    }
    if (body) {
        app.conn = "ok";
        meters.setLive(true);
        try {
            applyStatus(body, sentAt);
        } catch (e) {
            console.error("status", e);
        }
    }
    statusSentAt = sentAt;
    statusBusy = false;
    statusTimer = window.setTimeout(pollStatus, statusAgain ? Math.max(0, sentAt + STATUS_SOON_MS - performance.now()) : STATUS_EVERY_MS);
}

async function pollMeters(): Promise<void> {
    if (app.conn === "ok" && app.cards.length) {
        try {
            const res = await request("GET", "/meters", null, METERS_TIMEOUT_MS);
            if (res.ok) {
                const m = await readReply<MetersReply>(res);
                const t0 = performance.now();
                app.metersAt = t0;
                const stale = meters.applyMeters(m);
                keep(perf.meters, performance.now() - t0);
                if (stale) statusSoon();
            }
        } catch {
            // the status poll reports the connection
        }
    }
    setTimeout(pollMeters, METERS_EVERY_MS);
}

export function start(): void {
    void pollStatus();
    void pollMeters();
}

// ---------- trouble held until seen ----------
// Acknowledgements made on this screen: kept here too, so that they hold even when the server's
// view does not carry them.
const localAcks: Record<string, number> = {};

// When the trouble of `addr` was last acknowledged (server time; 0 when never).
export function ackedAt(addr: string): number {
    const v = app.view.acks;
    return Math.max(v[addr] ?? 0, v["*"] ?? 0, localAcks[addr] ?? 0, localAcks["*"] ?? 0);
}

// Follows each card's trouble from poll to poll: trouble that begins opens a held record, more
// trouble joins it, and its end is noted; the record stays until it is acknowledged.
function noteTrouble(): void {
    const now = app.now;
    for (const c of app.cards) {
        let h = app.held.get(c.addr);
        // Seen: gone once the trouble is over; trouble that lasts stays seen.
        if (h && h.since <= ackedAt(c.addr) && (h.until !== null || !c.trouble)) {
            app.held.delete(c.addr);
            h = undefined;
        }
        if (c.trouble) {
            if (!h) app.held.set(c.addr, { what: [...c.troubleWords], since: now, until: null });
            else {
                for (const w of c.troubleWords) if (!h.what.includes(w)) h.what = [...h.what, w];
                h.until = null;
            }
        } else if (h && h.until === null) h.until = now;
    }
    for (const addr of app.held.keys()) if (!app.byAddr.has(addr)) app.held.delete(addr);
}

// The held record of a card that is out of trouble again but not yet acknowledged.
export function heldMark(addr: string): Held | null {
    const h = app.held.get(addr);
    return h && h.until !== null && h.since > ackedAt(addr) ? h : null;
}

// Cards that are in trouble or hold trouble not yet seen.
export function unseen(): Set<string> {
    const out = new Set<string>();
    for (const [addr, h] of app.held) if (h.since > ackedAt(addr)) out.add(addr);
    return out;
}

// Acknowledges the held trouble of one card, or of every card (null), on every screen.
export function acknowledge(addr: string | null): void {
    const key = addr ?? "*";
    const at = serverNow();
    localAcks[key] = at;
    const acks: Record<string, number> = addr === null ? { "*": at } : { ...app.view.acks, [key]: at };
    const keys = Object.keys(acks);
    const kept: Record<string, number> = {};
    for (const k of keys.slice(-ACKS_MAX)) kept[k] = acks[k]!;
    noteTrouble();
    changeView({ acks: kept }, "Acknowledge");
    const label = addr === null ? "every channel" : (app.byAddr.get(addr)?.label ?? addr);
    announce(`Alerts of ${label} acknowledged`);
}

// The cards the grid shows: the shared view's arrangement, narrowed to this screen's group.
function shownCards(): CardModel[] {
    const all = arrange(app.cards, app.view, unseen());
    return app.group ? all.filter((c) => c.group === app.group) : all;
}

export function setGroup(group: string): void {
    app.group = group;
    store(GROUP_KEY, group);
    app.shown = shownCards();
    draw();
}

// ---------- the shared view ----------
export function changeView(patch: Partial<View>, what = "View"): void {
    app.view = { ...app.view, ...patch };
    app.shown = shownCards();
    app.viewPending++;
    draw();
    void send("/view", null, patch).then((r) => {
        app.viewPending--;
        app.viewSettledAt = performance.now();
        if (r.error !== undefined) {
            toast(`${what} not changed: ${r.error}`, true);
            // Back to what the server holds; the next poll says exactly that.
            app.viewSettledAt = 0;
        } else if (app.viewPending === 0 && isObj(r.reply.view)) {
            app.view = parseView(r.reply.view);
        }
        app.shown = shownCards();
        draw();
    });
}

export function setSort(v: string): void {
    if (!SORTS.some(([s]) => s === v)) return;
    if (app.view.sortMode !== v) changeView({ sortMode: v as SortMode }, "Sort");
}
export function setSize(v: string): void {
    if (!SIZES.some(([s]) => s === v)) return;
    if (app.view.size !== v) changeView({ size: v as Size }, "Card size");
}
export function cycleSort(step = 1): void {
    const i = SORTS.findIndex(([s]) => s === app.view.sortMode);
    const next = SORTS[(i + step + SORTS.length) % SORTS.length]![0];
    setSort(next);
    announce(`Sort: ${SORTS.find(([s]) => s === next)![1]}`);
}
export function cycleSize(step = 1): void {
    const i = SIZES.findIndex(([s]) => s === app.view.size);
    const next = SIZES[(i + step + SIZES.length) % SIZES.length]!;
    setSize(next[0]);
    announce(`Card size: ${next[2]}`);
}
export function hideCard(addr: string): void {
    if (app.view.hidden.includes(addr)) return;
    const label = app.byAddr.get(addr)?.label ?? addr;
    changeView({ hidden: [...app.view.hidden, addr].slice(-512) }, "Hide");
    announce(`${label} hidden. View, Hidden cards brings it back.`);
}
export function showCards(addrs: string[]): void {
    const drop = new Set(addrs);
    changeView({ hidden: app.view.hidden.filter((a) => !drop.has(a)) }, "Show");
}

// ---------- other changes ----------
export async function toggleDemo(on?: boolean): Promise<void> {
    if (app.toggling) return;
    const want = typeof on === "boolean" ? on : app.demo !== true;
    if (want === app.demo) return;
    // It changes what every screen shows, in the middle of a show: asked every time.
    const ask = want
        ? "Switch to the demo rig? The cards of the live gear go away until you switch back."
        : "Switch to live gear? The demo rig goes away and Quorvel looks for the units on the network.";
    if (!window.confirm(ask)) return;
    app.toggling = true;
    draw();
    const reply = await post("/toggle", { demo: want ? 1 : 0 }, want ? "Switch to demo" : "Switch to live");
    app.toggling = false;
    if (reply && typeof reply.demo === "boolean") {
        app.demo = reply.demo;
        if (app.last) app.last.demo = reply.demo;
        toast(reply.demo ? "Demo rig on: fake gear" : "Live gear: demo rig off");
    }
    draw();
}

export async function toggleNotify(): Promise<void> {
    if (app.notifying) return;
    const want = app.nativeAlerts !== true;
    app.notifying = true;
    draw();
    const reply = await post("/notify/allow", { on: want ? 1 : 0 }, want ? "Turn OS alerts on" : "Turn OS alerts off");
    app.notifying = false;
    if (reply && typeof reply.native_alerts === "boolean") {
        app.nativeAlerts = reply.native_alerts;
        toast(
            reply.native_alerts
                ? "OS alerts on: the Quorvel computer pops up a notice when a channel gets into trouble"
                : "OS alerts off: problems show on the cards only",
        );
    } else if (reply) toast("OS alerts: the server's reply was not understood", true);
    draw();
}

// Opens the frequency suggestions for one card.
export function openSuggest(addr: string): void {
    app.suggestAddr = addr;
    openDialog("suggest");
}

export function openDialog(name: DialogName, doc?: DocName): void {
    if (doc) app.doc = doc;
    app.dialog = name;
    draw();
}
export function closeDialog(): void {
    if (app.dialog === null) return;
    app.dialog = null;
    draw();
}

// Words for screen readers, said once.
export function announce(text: string): void {
    // A trailing invisible mark that alternates makes a repeated message new text again.
    app.announce = text + (app.announce.endsWith("\u200b") ? "" : "\u200b");
    draw();
}

// The page functions the desktop window's menu calls.
export function menuState(): string {
    return JSON.stringify({
        sort: app.view.sortMode,
        size: app.view.size,
        demo: app.demo === true,
        startupprompt: app.startupPrompt,
        file: str(app.last?.current_file),
        dirty: app.dirty,
    });
}

// ---------- line check ----------
// How long after a line check ended by itself every screen still says it is complete.
const CHECK_DONE_SHOW_S = 120;

// Takes the line check of a /status reply, unless a start or stop of this page has happened
// since the reply left (the reply of that start or stop is newer). Says so when the check has
// just ended by itself.
function takeLineCheck(v: LineCheckReply | undefined, sentAt: number): void {
    if (sentAt < app.lineCheckSettledAt) return;
    const was = app.linecheck;
    const next = parseLineCheck(v);
    app.linecheck = next;
    if (was.active && !next.active && next.ended?.how === "auto") {
        const n = next.passed.length;
        // Said once this poll is on screen.
        queueMicrotask(() => {
            toast(`Line check complete: ${n === 1 ? "the mic has" : `all ${n} mics have`} passed`);
            announce("Line check complete");
        });
    }
}

// True for a while after the last line check ended by itself.
export function lineCheckDone(): boolean {
    const c = app.linecheck;
    return !c.active && c.ended?.how === "auto" && serverNow() - c.ended.ts < CHECK_DONE_SHOW_S;
}

// What each card shows of the line check: waiting or passed, while it runs and for a while after
// it completed.
function lineCheckMarks(): Map<string, "wait" | "pass"> {
    const marks = new Map<string, "wait" | "pass">();
    const c = app.linecheck;
    if (!c.active && !lineCheckDone()) return marks;
    for (const k of c.pending) marks.set(k, "wait");
    for (const k of c.passed) marks.set(k, "pass");
    return marks;
}

function applyLineCheck(reply: ChangeReply | null): boolean {
    if (!reply || !isObj(reply.linecheck)) return false;
    app.linecheck = parseLineCheck(reply.linecheck);
    app.lineCheckSettledAt = performance.now();
    const marks = lineCheckMarks();
    app.cards = app.cards.map((c) => withLineCheck(c, marks.get(c.addr) ?? ""));
    app.byAddr = new Map(app.cards.map((c) => [c.addr, c]));
    app.shown = shownCards();
    draw();
    return true;
}

// Starts (or starts again) a line check at `level` percent of audio. Gives the level the server
// uses, or the refusal in words.
export async function startLineCheck(level: number): Promise<{ level: number } | { error: string }> {
    const r = await send("/linecheck/start", { min_audio: level });
    if (r.error !== undefined) return { error: r.error };
    if (!applyLineCheck(r.reply)) return { error: "the server's reply was not understood" };
    announce(`Line check started at ${app.linecheck.minAudio} %`);
    return { level: app.linecheck.minAudio };
}

// Stops the running line check. Gives the refusal in words, or null.
export async function stopLineCheck(): Promise<string | null> {
    const r = await send("/linecheck/stop", null);
    if (r.error !== undefined) return r.error;
    if (!applyLineCheck(r.reply)) return "the server's reply was not understood";
    announce("Line check stopped");
    return null;
}

// ---------- history screens and exports ----------
export function openTimeline(addr?: string): void {
    const target = addr || (app.shown[0] ?? app.cards[0])?.addr;
    if (!target) {
        toast("No channel to show a timeline for yet");
        return;
    }
    app.timelineAddr = target;
    openDialog("timeline");
}

export type ExportKind = "events" | "csv";
export interface Exported {
    kind: "ok" | "cancelled" | "error";
    text: string;
}

// Asks the server to save a CSV file through the save dialog on the Quorvel computer; the request
// lasts as long as that dialog is open. Gives the outcome in words.
export async function exportFile(which: ExportKind, mins: number): Promise<Exported> {
    let res: Response;
    try {
        res = await request("POST", `/export/${which}`, { mins }, 30 * 60_000);
    } catch {
        return { kind: "error", text: "Not saved: server not reachable" };
    }
    if (!res.ok) return { kind: "error", text: `Not saved: ${await refusalText(res)}` };
    let j: ChangeReply | null = null;
    try {
        j = await readReply<ChangeReply>(res);
    } catch {
        // said below
    }
    if (!j) return { kind: "error", text: "Not saved: the server's reply was not understood" };
    if (j.cancelled === 1 || j.cancelled === true) return { kind: "cancelled", text: "Cancelled: nothing was saved." };
    if (j.ok === 1 && typeof j.path === "string") return { kind: "ok", text: `Saved to ${j.path}` };
    return { kind: "error", text: `Not saved: ${str(j.error) || "the file could not be written"}` };
}

// File, Export in the desktop window: the whole day's timeline as CSV, through the save dialog.
export async function exportTimeline(): Promise<void> {
    if (!app.host) {
        toast("Export: only on the Quorvel computer; use Download timeline CSV in the event log", true);
        return;
    }
    toast("Export: choose where to save on the Quorvel computer\u2026");
    const r = await exportFile("csv", 1440);
    toast(r.text, r.kind === "error");
}

// ---------- live gear: identify and forget ----------
// How long a unit flashes when asked to identify itself.
export const IDENTIFY_S = 8;
// Until when (performance.now()) each card's unit flashes, so that its button stays lit even if
// the card is drawn again.
const flashUntil = new Map<string, number>();
export const flashEnd = (addr: string): number => flashUntil.get(addr) ?? 0;

// Asks the unit behind a card to flash its lights, and says in a toast whether it does. Gives
// true when it flashes.
export async function identify(addr: string): Promise<boolean> {
    const m = app.byAddr.get(addr);
    const who = m ? `${m.label}: ${m.model} at ${m.ip}` : addr;
    const r = await send("/identify", { key: addr });
    if (r.error !== undefined) {
        toast(`Identify: ${r.error}`, true);
        return false;
    }
    if (r.reply.ok === 1 || r.reply.ok === true) {
        flashUntil.set(addr, performance.now() + IDENTIFY_S * 1000);
        toast(`Flashing the unit for ${IDENTIFY_S} s (${who})`);
        return true;
    }
    toast(m && !m.online ? `This unit can't identify: it is offline (${who})` : `This unit can't identify (${who})`);
    return false;
}

// Drops every offline unit from the server's lists. Gives how many went, or the refusal in words.
export async function forgetOffline(): Promise<{ removed: number } | { error: string }> {
    const r = await send("/devices/purge", null);
    if (r.error !== undefined) return { error: r.error };
    const n = r.reply.removed;
    if (!isNum(n)) return { error: "the server's reply was not understood" };
    return { removed: n };
}
