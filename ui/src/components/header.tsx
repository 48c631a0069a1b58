// The header (who, what mode, how many alerts, the connection) and the view bar under it
// (tabs by card kind, sort, size, hidden cards).
import { useEffect, useRef, useState } from "preact/hooks";
import { SIZES, SORTS, TABS, kindTab, type ViewType } from "../model";
import { acknowledge, app, changeView, cycleSize, unseen, openDialog, setGroup, setSize, setSort, toast, toggleDemo, toggleNotify } from "../state";
import { groupNames } from "./annotate";
import { LineCheckButton } from "./linecheck";
import { ChatButton } from "./chat";
import { timelineOfFocus } from "./timeline";
import { printSheet } from "../print";
import { REDUCED_MOTION, isObj, str } from "../util";
import { clearMark, markCard } from "./channel_view";
import { Icon, Switch } from "./common";
import { SceneChip, fileNew, fileOp, fileRestore } from "./shows";

function Logo() {
    return (
        <svg class="logo" viewBox="0 0 64 64" aria-hidden="true">
            <rect width="64" height="64" rx="14" fill="#1a232d" />
            <g fill="none" stroke="var(--accent)" stroke-width="3.2">
                <rect x="20" y="14" width="24" height="34" rx="4" transform="rotate(-16 32 44)" opacity="0.55" />
                <rect x="20" y="14" width="24" height="34" rx="4" transform="rotate(16 32 44)" opacity="0.55" />
                <rect x="20" y="14" width="24" height="34" rx="4" fill="#1a232d" />
            </g>
            <circle cx="32" cy="27" r="5" fill="#eef2f7" />
            <path d="M23.5 42a8.5 8.5 0 0 1 17 0z" fill="#eef2f7" />
        </svg>
    );
}

// The card A went to last, by address: its trouble may have ended since, and a redraw may have
// taken its mark, but the round goes on after it rather than from the top.
let lastVisited: string | null = null;

// Moves focus to the next card in trouble, or holding trouble not yet seen, after the one last
// visited (or the one with focus), going round.
export function nextAlert(): void {
    const grid = document.getElementById("grid");
    if (!grid) return;
    const cards = Array.from(grid.querySelectorAll<HTMLElement>(".card"));
    const wanted = (el: HTMLElement) => el.classList.contains("is-alert") || el.classList.contains("is-held");
    if (!cards.some(wanted)) {
        if (app.cards.some((c) => c.trouble)) toast("The channels with alerts are hidden or on another tab");
        return;
    }
    const focused = cards.findIndex((el) => el === document.activeElement);
    const at = focused >= 0 ? focused : cards.findIndex((el) => el.dataset.addr === lastVisited);
    let next = cards[0]!;
    for (let i = 1; i <= cards.length; i++) {
        const el = cards[(at + i + cards.length) % cards.length]!;
        if (wanted(el)) {
            next = el;
            break;
        }
    }
    clearMark("located");
    lastVisited = next.dataset.addr ?? null;
    if (lastVisited) markCard(lastVisited, "located", true);
    next.scrollIntoView({ block: "center", behavior: REDUCED_MOTION ? "auto" : "smooth" });
    next.focus({ preventScroll: true });
}

// Acknowledges the held trouble of the card that has focus (or that A went to last).
export function ackFocused(): void {
    const el = document.querySelector<HTMLElement>("#grid .card.located, #grid .card:focus-within");
    const addr = el?.dataset.addr;
    if (addr) acknowledge(addr);
    else toast("Acknowledge: go to a channel first (A), or Shift+K for every channel");
}

function Alerts() {
    const n = app.cards.reduce((k, c) => k + (c.trouble ? 1 : 0), 0);
    let held = 0;
    for (const addr of unseen()) if (!app.byAddr.get(addr)?.trouble) held++;
    const stale = app.conn === "down" || app.conn === "denied";
    if (app.conn === "connecting" || app.conn === "denied") return null;
    const text = n > 0 ? `${n} ${n === 1 ? "alert" : "alerts"}` : "No alerts";
    return (
        <>
            <button
                type="button"
                id="alerts"
                class={`alerts${n > 0 ? " on" : ""}${stale ? " stale" : ""}`}
                aria-disabled={n + held > 0 ? "false" : "true"}
                title={
                    n > 0
                        ? `${n} ${n === 1 ? "channel is" : "channels are"} in trouble (alert flag, offline or off air): click or A to go to ${n === 1 ? "it" : "the next one"}`
                        : "No channel is in trouble"
                }
                onClick={nextAlert}
            >
                <Icon name={n > 0 ? "warn" : "check"} />
                <span class="txt">{text}</span>
            </button>
            {held > 0 && (
                <button
                    type="button"
                    id="ackAll"
                    class="alerts held-all"
                    title={`${held} ${held === 1 ? "channel was" : "channels were"} in trouble and ${held === 1 ? "is" : "are"} fine now: click or Shift+K to mark every one seen, on every screen`}
                    onClick={() => acknowledge(null)}
                >
                    <Icon name="clock" />
                    <span class="txt">{held} unseen</span>
                </button>
            )}
        </>
    );
}

function Conn() {
    const text = { connecting: "Connecting\u2026", ok: "Connected", down: "Server not reachable", denied: "Not allowed" }[app.conn];
    return (
        <span class={`conn ${app.conn}`} id="conn" role="status">
            <span class="dot" aria-hidden="true" />
            <span class="txt">{text}</span>
        </span>
    );
}

// The page's own menu: everything the desktop window's menu bar offers, for phones and browsers.
function Menu() {
    const [open, setOpen] = useState(false);
    const box = useRef<HTMLDivElement>(null);
    useEffect(() => {
        if (!open) return;
        const away = (e: Event) => {
            if (box.current && !box.current.contains(e.target as Node)) setOpen(false);
        };
        const esc = (e: KeyboardEvent) => {
            if (e.key === "Escape") {
                setOpen(false);
                box.current?.querySelector<HTMLElement>(".menu-btn")?.focus();
            }
        };
        document.addEventListener("pointerdown", away);
        document.addEventListener("keydown", esc);
        // The menu hangs from its button's right edge; where that would put part of it outside
        // the window it is pinned to the window instead, 8 px in, so that a header that reflows
        // while it is open (a chip that comes or goes on a phone's narrow header) cannot carry
        // it out. It scrolls inside the room below its button.
        const menu = box.current?.querySelector<HTMLElement>(".menu");
        if (menu) {
            const zoom = parseFloat(getComputedStyle(document.body).zoom) || 1;
            const r = menu.getBoundingClientRect();
            if (r.left < 8 || r.right > innerWidth - 8) {
                const left = Math.max(8, Math.min(r.left, innerWidth - 8 - r.width));
                menu.style.position = "fixed";
                menu.style.left = `${left / zoom}px`;
                menu.style.right = "auto";
                menu.style.top = `${r.top / zoom}px`;
            }
            if (r.bottom > innerHeight - 8) menu.style.maxHeight = `${Math.max(160, innerHeight - 8 - r.top) / zoom}px`;
        }
        box.current?.querySelector<HTMLElement>(".menu [role=menuitem]")?.focus();
        return () => {
            document.removeEventListener("pointerdown", away);
            document.removeEventListener("keydown", esc);
        };
    }, [open]);
    const item = (label: string, icon: string, run: () => void, hint?: string) => (
        <button
            type="button"
            role="menuitem"
            onClick={() => {
                setOpen(false);
                run();
            }}
        >
            <Icon name={icon} />
            <span>{label}</span>
            {hint && <kbd>{hint}</kbd>}
        </button>
    );
    const hidden = app.view.hidden.length;
    return (
        <div class="menu-box" ref={box}>
            <button
                type="button"
                class="icon-btn menu-btn"
                aria-haspopup="menu"
                aria-expanded={open ? "true" : "false"}
                aria-label="Menu"
                title="Menu"
                onClick={() => setOpen(!open)}
            >
                <svg class="i" viewBox="0 0 24 24" aria-hidden="true">
                    <path d="M4 6h16M4 12h16M4 18h16" />
                </svg>
            </button>
            {open && (
                <div
                    class="menu"
                    role="menu"
                    aria-label="Menu"
                    onKeyDown={(e) => {
                        if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
                        e.preventDefault();
                        const items = Array.from(box.current!.querySelectorAll<HTMLElement>("[role=menuitem]"));
                        const i = items.indexOf(document.activeElement as HTMLElement);
                        items[(i + (e.key === "ArrowDown" ? 1 : -1) + items.length) % items.length]?.focus();
                    }}
                >
                    {item("Timeline\u2026", "chart", timelineOfFocus, "T")}
                    {item("Event log\u2026", "list", () => openDialog("events"), "E")}
                    {item("Line check\u2026", "mic", () => openDialog("linecheck"), "L")}
                    {item("Print channel sheet\u2026", "list", printSheet)}
                    {item("Scenes\u2026", "list", () => openDialog("scenes"))}
                    {app.host && <hr />}
                    {app.host && item("New show", "save", () => void fileNew())}
                    {app.host && item("Open show\u2026", "save", () => void fileOp("open"))}
                    {app.host && item("Save show", "save", () => void fileOp("save"))}
                    {app.host && item("Save show as\u2026", "save", () => void fileOp("saveas"))}
                    {app.host && item("Bring back the previous show", "save", () => void fileRestore())}
                    <hr />
                    {item("Gear\u2026", "plug", () => openDialog("gear"))}
                    {item("Spectrum\u2026", "sliders", () => openDialog("spectrum"))}
                    {item("Venue and TV channels\u2026", "info", () => openDialog("location"))}
                    {item("Backup frequencies\u2026", "list", () => openDialog("backups"))}
                    {item(`Hidden cards${hidden ? ` (${hidden})` : ""}\u2026`, "eye", () => openDialog("hidden"), "H")}
                    {app.host && item("Settings\u2026", "gear", () => openDialog("settings"))}
                    {app.host && item("Alert thresholds\u2026", "sliders", () => openDialog("thresholds"))}
                    {app.host && item("Pair a phone\u2026", "keys", () => openDialog("pair"))}
                    {app.host && item("Paired apps\u2026", "list", () => openDialog("apps"))}
                    {app.host && item("Networks\u2026", "plug", () => openDialog("net"))}
                    <hr />
                    {item("User guide", "help", () => openDialog("doc", "guide"))}
                    {item("Keyboard shortcuts", "keys", () => openDialog("keys"), "?")}
                    {item("Privacy", "info", () => openDialog("doc", "privacy"))}
                    {item("Licence", "info", () => openDialog("doc", "eula"))}
                    {item("About Quorvel", "info", () => openDialog("about"))}
                    {app.host && item("Report a problem\u2026", "warn", () => openDialog("report"))}
                </div>
            )}
        </div>
    );
}

export function Header() {
    const online = app.cards.reduce((k, c) => k + (c.online ? 1 : 0), 0);
    const total = app.cards.length;
    const demo = app.demo;
    return (
        <header class="top">
            <div class="brand">
                <Logo />
                <h1>Quorvel</h1>
                {app.hostLabel && (
                    <span class="host-label" id="hostLabel">
                        {app.hostLabel}
                    </span>
                )}
            </div>
            <Alerts />
            <SceneChip />
            <div class="bar-group">
                {demo !== null && (
                    <span
                        class={`pill ${demo ? "mode-demo" : "mode-live"}`}
                        id="modePill"
                        title={demo ? "Showing the demo rig: fake gear" : "Showing live gear"}
                    >
                        {demo ? "Demo" : "Live"}
                    </span>
                )}
                {app.host && demo !== null && (
                    <Switch id="demoSwitch" label="Demo" on={demo} busy={app.toggling} onToggle={() => void toggleDemo()} />
                )}
                {app.nativeAlerts !== null && (
                    <Switch
                        id="notifySwitch"
                        label="OS alerts"
                        on={app.nativeAlerts}
                        busy={app.notifying}
                        title="Pop-up notifications on the Quorvel computer when a channel gets a problem or goes offline"
                        onToggle={() => void toggleNotify()}
                    />
                )}
                {app.conn !== "denied" && app.conn !== "connecting" && <LineCheckButton />}
                {app.host && (
                    <button
                        type="button"
                        class="icon-btn"
                        id="thrBtn"
                        aria-haspopup="dialog"
                        title="Alert thresholds"
                        onClick={() => openDialog("thresholds")}
                    >
                        <Icon name="sliders" />
                        <span class="btn-text">Thresholds</span>
                    </button>
                )}
                {app.conn !== "denied" && app.conn !== "connecting" && (
                    <span class={`count${online < total ? " short" : ""}`} id="count" title={`${online} of ${total} channels online`}>
                        <b>{online}</b> / {total}
                        <span class="count-word"> online</span>
                    </span>
                )}
                <Conn />
            </div>
            <div class="tools">
                <ChatButton />
                {app.host && (
                    <button
                        type="button"
                        class="icon-btn"
                        id="settingsBtn"
                        aria-haspopup="dialog"
                        aria-label="Settings"
                        title="Settings: demo, host label, accent colour"
                        onClick={() => openDialog("settings")}
                    >
                        <Icon name="gear" />
                    </button>
                )}
                <Menu />
            </div>
        </header>
    );
}

export function Banner() {
    if (app.conn === "down")
        return (
            <div class="banner" id="banner" role="alert">
                <Icon name="warn" />
                <span>
                    <b>Server not reachable.</b> Cards show the last known state; meters are stopped. Retrying every second{"\u2026"}
                </span>
            </div>
        );
    if (app.conn === "denied")
        return (
            <div class="banner" id="banner" role="alert">
                <Icon name="warn" />
                <span>
                    <b>This device is not allowed to read the show.</b> Pair it with the QR code on the Quorvel computer, then open
                    the link it gives.
                </span>
            </div>
        );
    return null;
}

interface StoreDamage {
    file: string;
    moved_to: string | null;
}

function storeDamage(): StoreDamage[] {
    const list = app.last?.store_damage;
    if (!Array.isArray(list)) return [];
    return list.filter(isObj).map((d) => ({ file: str(d.file), moved_to: typeof d.moved_to === "string" ? d.moved_to : null }));
}

// The damage the operator has read and closed, as the list was then; a new find shows again.
let damageSeen = "";

// Names each saved-settings file that could not be read: one moved aside (its settings start
// again from the defaults), or one left in place (changes to it are refused until it is fixed).
export function StoreDamageNotice() {
    const [, setSeen] = useState("");
    if (!app.host) return null;
    const damage = storeDamage();
    const key = JSON.stringify(damage);
    if (!damage.length || key === damageSeen) return null;
    const moved = damage.filter((d) => d.moved_to);
    const kept = damage.filter((d) => !d.moved_to);
    const token = damage.some((d) => d.file === "remote_token.json");
    return (
        <div class="banner" id="storeDamage" role="alert">
            <Icon name="warn" />
            <span>
                <b>Some saved settings could not be read.</b>{" "}
                {moved.length > 0 && (
                    <>
                        Moved aside and started again from the defaults:{" "}
                        {moved.map((d, i) => (
                            <span key={d.file}>
                                {i > 0 && ", "}
                                <code>{d.file}</code> (kept as <code>{d.moved_to}</code>)
                            </span>
                        ))}
                        .{" "}
                    </>
                )}
                {kept.length > 0 && (
                    <>
                        Left as they are, and changes to them are not saved until they are fixed and Quorvel is restarted:{" "}
                        {kept.map((d, i) => (
                            <span key={d.file}>
                                {i > 0 && ", "}
                                <code>{d.file}</code>
                            </span>
                        ))}
                        .{" "}
                    </>
                )}
                {token && "Phones and apps paired before must pair again. "}
                The files are in the data folder.{" "}
                <button
                    type="button"
                    class="btn"
                    onClick={() => {
                        damageSeen = key;
                        setSeen(key);
                    }}
                >
                    Close
                </button>
            </span>
        </div>
    );
}

export function ViewBar() {
    const v = app.view;
    const counts: Record<ViewType | "all", number> = { all: 0, mic: 0, iem: 0, batt: 0 };
    for (const c of app.cards) {
        counts.all++;
        counts[kindTab(c.kind)]++;
    }
    const selected = (t: ViewType | "all") => (t === "all" ? v.type.length === 0 : v.type.includes(t));
    const pick = (t: ViewType | "all") => {
        changeView({ type: t === "all" ? [] : [t] }, "Tab");
    };
    const hidden = v.hidden.length;
    const groups = groupNames();
    return (
        <div class="viewbar">
            <div class="tabs" role="tablist" aria-label="Card types">
                {TABS.map(([t, label]) => (
                    <button
                        type="button"
                        role="tab"
                        class="tab"
                        data-tab={t}
                        aria-selected={selected(t) ? "true" : "false"}
                        aria-controls="grid"
                        onClick={() => pick(t)}
                        onKeyDown={(e) => {
                            if (e.key !== "ArrowRight" && e.key !== "ArrowLeft") return;
                            e.preventDefault();
                            const i = TABS.findIndex(([x]) => x === t);
                            const next = TABS[(i + (e.key === "ArrowRight" ? 1 : -1) + TABS.length) % TABS.length]![0];
                            pick(next);
                            requestAnimationFrame(() => document.querySelector<HTMLElement>(`.tab[data-tab="${next}"]`)?.focus());
                        }}
                        tabIndex={selected(t) || (t === "all" && !TABS.some(([x]) => x !== "all" && selected(x))) ? 0 : -1}
                    >
                        {label}
                        <span class="n">{counts[t]}</span>
                    </button>
                ))}
            </div>
            <div class="view-ctl">
                {(groups.length > 0 || app.group) && (
                    <label class="sel">
                        <span>Group</span>
                        <select id="groupSel" value={app.group} onChange={(e) => setGroup((e.currentTarget as HTMLSelectElement).value)} title="Show one group of cards on this screen">
                            <option value="">All groups</option>
                            {(groups.includes(app.group) || !app.group ? groups : [...groups, app.group]).map((g) => (
                                <option value={g}>{g}</option>
                            ))}
                        </select>
                    </label>
                )}
                <label class="sel">
                    <span>Sort</span>
                    <select
                        id="sortSel"
                        value={v.sortMode}
                        onChange={(e) => setSort((e.currentTarget as HTMLSelectElement).value)}
                        title="Sort the cards (S)"
                    >
                        {SORTS.map(([s, label]) => (
                            <option value={s}>{label}</option>
                        ))}
                    </select>
                </label>
                <div class="seg" role="radiogroup" aria-label="Card size" title="Card size (Z)">
                    {SIZES.map(([s, short, long]) => (
                        <button
                            type="button"
                            role="radio"
                            aria-checked={v.size === s ? "true" : "false"}
                            aria-label={long}
                            title={long}
                            tabIndex={v.size === s ? 0 : -1}
                            onClick={() => setSize(s)}
                            onKeyDown={(e) => {
                                if (!["ArrowRight", "ArrowLeft", "ArrowUp", "ArrowDown"].includes(e.key)) return;
                                e.preventDefault();
                                cycleSize(e.key === "ArrowRight" || e.key === "ArrowDown" ? 1 : -1);
                                requestAnimationFrame(() => document.querySelector<HTMLElement>(".seg [aria-checked=true]")?.focus());
                            }}
                        >
                            {short}
                        </button>
                    ))}
                </div>
                {hidden > 0 && (
                    <button type="button" class="chip" id="hiddenBtn" onClick={() => openDialog("hidden")}>
                        <Icon name="eyeoff" />
                        {hidden} hidden
                    </button>
                )}
            </div>
            <div class="sr-only" aria-live="polite" id="announce">
                {app.announce}
            </div>
        </div>
    );
}
