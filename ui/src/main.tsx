// The cards page: the host's screen, the desktop window (?shell=1) and the phones (?k=key).
import { render } from "preact";
import { useEffect } from "preact/hooks";
import "./style.css";
import { Cards } from "./components/grid";
import { Banner, Header, StoreDamageNotice, ViewBar, ackFocused, nextAlert } from "./components/header";
import { Dialogs } from "./components/dialogs";
import { NotesDialog } from "./components/annotate";
import { ChatDialog } from "./components/chat";
import { ReportDialog } from "./components/report";
import { NetDialogs, checkNetAtLaunch } from "./components/netsetup";
import { PairingDialogs } from "./components/pairing";
import { printSheet } from "./print";
import { FirewallNotice } from "./components/firewall";
import { ScenesDialog, StartupDialog, checkStartup, fileNew, fileOp, fileRestore, setStartupPrompt, type FileOp } from "./components/shows";
import { Icon, trapFocus } from "./components/common";
import { timelineOfFocus } from "./components/timeline";
import {
    acknowledge,
    app, cycleSize, cycleSort, exportTimeline, menuState, openDialog, openTimeline, perf, rerender, setRenderer, setSize, setSort,
    start, toast, toggleDemo, type DocName,
} from "./state";
import { typing } from "./util";

function Empty() {
    if (app.conn !== "ok" || app.shown.length) return null;
    if (app.cards.length) {
        const hidden = app.view.hidden.length;
        return (
            <div class="empty" id="empty">
                <h2>No cards on this tab</h2>
                <p>
                    {app.view.type.length ? "None of the channels is of this kind. " : ""}
                    {hidden ? `${hidden} ${hidden === 1 ? "card is" : "cards are"} hidden: View, Hidden cards brings them back.` : ""}
                </p>
            </div>
        );
    }
    return (
        <div class="empty" id="empty">
            <h2>No wireless channels yet</h2>
            <p>
                {app.demo
                    ? "The demo rig has not reported yet."
                    : "Quorvel is watching for live gear and no receiver has reported so far."}
                {!app.demo && app.host && (
                    <>
                        {" "}
                        Switch <b>Demo</b> on to see the demo rig.
                    </>
                )}
            </p>
            {!app.demo && (
                <p>
                    <button type="button" class="btn" onClick={() => openDialog("gear")}>
                        <Icon name="plug" />
                        Gear{"\u2026"}
                    </button>
                </p>
            )}
        </div>
    );
}

function Footer() {
    const doc = (name: DocName, label: string) => (
        <a
            href={`/doc?name=${name}`}
            onClick={(e) => {
                e.preventDefault();
                openDialog("doc", name);
            }}
        >
            {label}
        </a>
    );
    return (
        <footer class="foot">
            <span id="version">
                Quorvel{app.version ? ` ${app.version}` : ""}
                {app.codename ? ` \u201c${app.codename}\u201d` : ""}
            </span>
            <nav aria-label="Documents">
                {doc("guide", "User guide")}
                {doc("privacy", "Privacy")}
                {doc("eula", "Licence")}
            </nav>
        </footer>
    );
}

function Toasts() {
    return (
        <div class="toasts" id="toasts" role="status" aria-live="polite">
            {app.toasts.map((t) => (
                <div class={`toast${t.error ? " error" : ""}`} key={t.id}>
                    {t.error && <Icon name="warn" />}
                    <span>{t.text}</span>
                </div>
            ))}
        </div>
    );
}

function App() {
    const stale = app.conn === "down" || app.conn === "denied";
    // Once the host's page knows it is in live mode, it asks whether a network must be chosen.
    useEffect(checkNetAtLaunch, [app.host, app.demo]);
    return (
        <>
            <Header />
            <Banner />
            <FirewallNotice />
            <StoreDamageNotice />
            {app.conn !== "denied" && <ViewBar />}
            <main id="main" class={stale ? "stale" : undefined}>
                {app.conn !== "denied" && <Cards />}
                <Empty />
            </main>
            <Footer />
            <Dialogs />
            <NotesDialog />
            <ChatDialog />
            <ReportDialog />
            <PairingDialogs />
            <NetDialogs />
            <ScenesDialog />
            <StartupDialog />
            <Toasts />
        </>
    );
}

const root = document.getElementById("app")!;
setRenderer(() => render(<App />, root));

// Keyboard shortcuts; the desktop menu shows the same letters.
document.addEventListener("keydown", (ev) => {
    trapFocus(ev);
    if ((ev.ctrlKey || ev.metaKey) && !ev.altKey && !ev.shiftKey && ev.key.toLowerCase() === "p") {
        ev.preventDefault();
        printSheet();
        return;
    }
    if (ev.ctrlKey || ev.metaKey || ev.altKey || ev.defaultPrevented) return;
    if (document.querySelector("dialog[open]") || typing(ev.target)) return;
    const k = ev.key;
    const act: Record<string, () => void> = {
        s: () => cycleSort(1),
        S: () => cycleSort(-1),
        z: () => cycleSize(1),
        Z: () => cycleSize(-1),
        a: nextAlert,
        A: nextAlert,
        h: () => openDialog("hidden"),
        H: () => openDialog("hidden"),
        "?": () => openDialog("keys"),
        t: timelineOfFocus,
        T: timelineOfFocus,
        e: () => openDialog("events"),
        E: () => openDialog("events"),
        l: () => openDialog("linecheck"),
        L: () => openDialog("linecheck"),
        k: ackFocused,
        K: () => acknowledge(null),
        d: () => (app.host ? void toggleDemo() : toast("Demo on or off: only on the Quorvel computer", true)),
        D: () => (app.host ? void toggleDemo() : toast("Demo on or off: only on the Quorvel computer", true)),
    };
    const run = act[k];
    if (!run) return;
    ev.preventDefault();
    run();
});

// What the desktop window's menus call.
const openApps = (): void => openDialog("apps");
const openReport = (): void =>
    app.host ? openDialog("report") : toast("Report a problem: only on the Quorvel computer", true);

Object.assign(window, {
    menuState,
    setSort,
    setSize,
    openHidden: () => openDialog("hidden"),
    toggleDemo: (on?: boolean) => void toggleDemo(typeof on === "boolean" ? on : undefined),
    openDoc: (name: string) => openDialog("doc", name === "privacy" || name === "eula" ? name : "guide"),
    openKeys: () => openDialog("keys"),
    openAbout: () => openDialog("about"),
    openEventLog: () => openDialog("events"),
    openLineCheck: () => openDialog("linecheck"),
    openGear: () => openDialog("gear"),
    openChat: () => openDialog("chat"),
    openReport,
    openPair: () => openDialog("pair"),
    openApps,
    openNetworks: () => openDialog("net"),
    openSenn: () => openDialog("gear"),
    openTimeline: (addr?: string) => openTimeline(typeof addr === "string" ? addr : undefined),
    exportCsv: () => void exportTimeline(),
    printSheet,
    // The desktop menu opens these two as dialogs.
    appsdlg: { showModal: openApps },
    probdlg: { showModal: openReport },
    fileNew: () => void fileNew(),
    fileRestore: () => void fileRestore(),
    // The desktop menu passes the route ("/show/open"); the page's own menu the bare word.
    fileOp: (op: string) => void fileOp(String(op).replace(/^\/show\//, "") as FileOp),
    openScenes: () => openDialog("scenes"),
    setStartupPrompt: (on: boolean) => void setStartupPrompt(on === true),
    __perf: perf,
});
Object.defineProperty(window, "LAST", { get: () => app.last ?? { demo: false, startup_prompt: false }, configurable: true });

rerender();
start();
void checkStartup();
