// The page's dialogs: documents, alert thresholds, settings, hidden cards, keyboard shortcuts
// and About; the timeline, the event log, line check and the gear panel come from their own files. Each one's
// content exists only while it is open.
import { useEffect, useRef, useState } from "preact/hooks";
import { loadFailure, request, send } from "../api";
import { renderDoc } from "../markdown";
import { readReply, type HostLabelReply } from "../replies";
import { app, closeDialog, openDialog, showCards, toggleDemo, type DocName } from "../state";
import { ACCENT_DEFAULT, MINUS, accentOk, dbfsText, isNum, readDbfs, str } from "../util";
import { Dialog, type FormNote, Icon, Switch } from "./common";
import { EventLogDialog } from "./eventlog";
import { GearDialog } from "./gear";
import { BackupsDialog, LocationDialog, SpectrumDialog, SuggestDialog } from "./rf";
import { LineCheckDialog } from "./linecheck";
import { TimelineDialog } from "./timeline";

const DOC_TITLES: Record<DocName, string> = { guide: "User guide", privacy: "Privacy", eula: "Licence" };

function DocBody({ name }: { name: DocName }) {
    const [html, setHtml] = useState<string | null>(null);
    useEffect(() => {
        let live = true;
        setHtml(null);
        (async () => {
            try {
                const res = await request("GET", "/doc", { name }, 5000);
                if (!res.ok) throw new Error(String(res.status));
                const text = await res.text();
                if (live) setHtml(renderDoc(text));
            } catch (e) {
                if (live) setHtml(`<p class="err">Could not load this document${loadFailure(e)}.</p>`);
            }
        })();
        return () => {
            live = false;
        };
    }, [name]);
    return html === null ? (
        <div class="doc" id="docBody" tabIndex={0}>
            Loading{"\u2026"}
        </div>
    ) : (
        <div class="doc" id="docBody" tabIndex={0} dangerouslySetInnerHTML={{ __html: html }} />
    );
}

function DocDialog() {
    const open = app.dialog === "doc";
    const name = app.doc;
    return (
        <Dialog
            id="docDlg"
            open={open}
            title={DOC_TITLES[name]}
            onClose={closeDialog}
            head={
                <div class="doc-tabs" role="group" aria-label="Documents">
                    {(Object.keys(DOC_TITLES) as DocName[]).map((d) => (
                        <button type="button" aria-current={d === name ? "true" : "false"} onClick={() => openDialog("doc", d)}>
                            {d === "guide" ? "Guide" : DOC_TITLES[d]}
                        </button>
                    ))}
                </div>
            }
        >
            <DocBody name={name} />
        </Dialog>
    );
}

// ---------- thresholds ----------
interface ThrField {
    key: "rf" | "clip" | "batt" | "backup_dbm";
    label: string;
    name: string;
    unit: string;
    min: number;
    max: number;
    hint: string;
    numeric: boolean;
}
const THRESHOLDS: ThrField[] = [
    { key: "rf", label: "Low RF below", name: "RF", unit: "%", min: 0, max: 100, hint: "RF level of a transmitting mic, 0 to 100 %", numeric: true },
    // Typed and shown in dBFS, as the cards show audio; the server keeps the gear's 0 to 100 level.
    { key: "clip", label: "Clipping at or above", name: "Clipping", unit: "dBFS", min: 0, max: 100, hint: "Audio level, \u221250 to 0 dBFS", numeric: false },
    { key: "batt", label: "Low battery at or below", name: "Battery", unit: "bars", min: 0, max: 100, hint: "Battery bars, 0 to 5", numeric: true },
    {
        key: "backup_dbm",
        label: "Backup hot above",
        name: "Backup",
        unit: "dBm",
        min: -120,
        max: -10,
        hint: "An analyser reading above this marks a backup frequency as hot, \u2212120 to \u221210 dBm",
        numeric: false,
    },
];

// Reads one field: a whole number (a leading + or a typographic minus is fine), or an error text.
function readWhole(raw: string): { value: number } | { error: string } {
    const text = raw.trim().replace(/^\u2212/, "-").replace(/^\+/, "");
    if (!text) return { error: "Type a value." };
    if (/^-?\d+$/.test(text)) return { value: Number(text) };
    if (/^-?\d*[.,]\d+$/.test(text)) return { error: "Whole numbers only, without a decimal point." };
    return { error: "Type a whole number." };
}
const minus = (n: number) => String(n).replace("-", MINUS);

// A field's stored value as the dialog shows it, and what the operator typed as the value sent.
const thrText = (t: ThrField, v: number): string => (t.key === "clip" ? dbfsText(v) : String(v));
const thrShown = (t: ThrField, v: number): string => (t.key === "clip" ? dbfsText(v) : minus(v));
function readThr(t: ThrField, raw: string): { value: number } | { error: string } {
    if (t.key !== "clip") return readWhole(raw);
    const r = readDbfs(raw, t.min, t.max);
    return "error" in r ? r : { value: r.level };
}

function ThresholdsForm() {
    const init = () => Object.fromEntries(THRESHOLDS.map((t) => [t.key, thrText(t, app.thresholds[t.key])])) as Record<string, string>;
    const [values, setValues] = useState(init);
    const [notes, setNotes] = useState<Record<string, { kind: "err" | "clamped"; text: string }>>({});
    const [status, setStatus] = useState<FormNote>({ kind: "", text: "" });
    const [busy, setBusy] = useState(false);

    const save = async (form: HTMLFormElement) => {
        if (busy) return;
        const sent: Record<string, number> = {};
        const nextNotes: typeof notes = {};
        let bad: string | null = null;
        for (const t of THRESHOLDS) {
            const r = readThr(t, values[t.key] ?? "");
            if ("error" in r) {
                nextNotes[t.key] = { kind: "err", text: r.error };
                bad ??= t.key;
            } else sent[t.key] = r.value;
        }
        setNotes(nextNotes);
        if (bad) {
            setStatus({ kind: "error", text: "Nothing saved: fix the marked field." });
            form.querySelector<HTMLElement>(`#thr-${bad}`)?.focus();
            return;
        }
        setBusy(true);
        setStatus({ kind: "", text: "Saving\u2026" });
        const r = await send("/thresholds", sent);
        setBusy(false);
        if (r.error !== undefined) {
            setStatus({ kind: "error", text: `Not saved: ${r.error}` });
            return;
        }
        const reply = r.reply;
        if (!THRESHOLDS.every((t) => isNum(reply[t.key]))) {
            setStatus({ kind: "error", text: "The server's reply was not understood; check the values after reopening." });
            return;
        }
        // Show what the server kept, which may differ from what was typed.
        const changed: string[] = [];
        const kept: typeof notes = {};
        for (const t of THRESHOLDS) {
            const got = reply[t.key]!;
            app.thresholds[t.key] = got;
            const typed = sent[t.key]!;
            if (got === typed) continue;
            const why = (typed > t.max && got === t.max) || (typed < t.min && got === t.min) ? "clamped" : "not taken";
            changed.push(`${t.name} ${thrShown(t, got)} (${why})`);
            kept[t.key] = {
                kind: "clamped",
                text: `Stored ${thrShown(t, got)} ${t.unit}, not ${thrShown(t, typed)}${
                    why === "clamped" ? `: the range is ${thrShown(t, t.min)} to ${thrShown(t, t.max)}` : ""}`,
            };
        }
        setNotes(kept);
        setValues(Object.fromEntries(THRESHOLDS.map((t) => [t.key, thrText(t, reply[t.key]!)])));
        setStatus({ kind: "ok", text: changed.length ? `Saved. Stored: ${changed.join(", ")}` : "Saved." });
    };

    return (
        <form
            id="thrForm"
            noValidate
            onSubmit={(e) => {
                e.preventDefault();
                void save(e.currentTarget as HTMLFormElement);
            }}
        >
            <div class="form-body">
                <p class="intro">
                    A channel that crosses one of these gets a red card and a flag. They apply to every channel and every screen.
                </p>
                {THRESHOLDS.map((t, i) => {
                    const note = notes[t.key];
                    const hint = t.hint;
                    return (
                        <div class="field">
                            <label for={`thr-${t.key}`}>{t.label}</label>
                            <span class="inp">
                                <input
                                    id={`thr-${t.key}`}
                                    name={t.key}
                                    inputMode={t.numeric ? "numeric" : undefined}
                                    autoComplete="off"
                                    maxLength={6}
                                    value={values[t.key]}
                                    data-autofocus={i === 0 ? "" : undefined}
                                    aria-invalid={note?.kind === "err" ? "true" : "false"}
                                    aria-describedby={`thr-${t.key}-hint thr-${t.key}-note`}
                                    onInput={(e) => {
                                        const v = (e.currentTarget as HTMLInputElement).value;
                                        setValues((old) => ({ ...old, [t.key]: v }));
                                        setNotes((old) => {
                                            const n = { ...old };
                                            delete n[t.key];
                                            return n;
                                        });
                                        if (status.kind === "ok") setStatus({ kind: "", text: "" });
                                    }}
                                />
                                <span class="unit">{t.unit}</span>
                            </span>
                            <p class="hint" id={`thr-${t.key}-hint`}>
                                {hint}
                            </p>
                            <p class={`note${note ? ` ${note.kind}` : ""}`} id={`thr-${t.key}-note`}>
                                {note?.kind === "err" && <Icon name="warn" />}
                                {note?.text}
                            </p>
                        </div>
                    );
                })}
            </div>
            <footer>
                <p class={`form-status${status.kind ? ` ${status.kind}` : ""}`} id="thrStatus" role="status">
                    {status.text}
                </p>
                <button type="submit" class="btn-primary" id="thrSave" aria-disabled={busy ? "true" : "false"}>
                    Save
                </button>
            </footer>
        </form>
    );
}

function ThresholdsDialog() {
    return (
        <Dialog id="thrDlg" class="small" open={app.dialog === "thresholds" && app.host} title="Alert thresholds" onClose={closeDialog}>
            <ThresholdsForm />
        </Dialog>
    );
}

// ---------- settings ----------
const SWATCHES: Array<[string, string]> = [
    ["#f5b301", "Amber"],
    ["#47c1ff", "Sky"],
    ["#3ddc84", "Green"],
    ["#ff6bd6", "Pink"],
    ["#a78bfa", "Violet"],
    ["#ff8a3d", "Orange"],
];

function SettingsBody() {
    const [name, setName] = useState("");
    const [fallback, setFallback] = useState("");
    const [labelNote, setLabelNote] = useState<FormNote>({ kind: "", text: "" });
    const [accentNote, setAccentNote] = useState<FormNote>({ kind: "", text: "" });
    const [accent, setAccent] = useState(app.accent);
    // Set once the operator types: the stored label, arriving later, then leaves the field alone.
    const typed = useRef(false);
    useEffect(() => {
        (async () => {
            try {
                const res = await request("GET", "/host/label", null, 4000);
                const j = await readReply<HostLabelReply>(res);
                if (j) {
                    if (!typed.current) setName(str(j.name));
                    setFallback(str(j.default));
                }
            } catch {
                setLabelNote({ kind: "error", text: "Could not read the stored label: server not reachable" });
            }
        })();
    }, []);
    const saveLabel = async () => {
        setLabelNote({ kind: "", text: "Saving\u2026" });
        const r = await send("/host/label", { name: name.trim() });
        if (r.error !== undefined) return setLabelNote({ kind: "error", text: `Not saved: ${r.error}` });
        if (typeof r.reply.name === "string") {
            app.hostLabel = r.reply.name;
            setLabelNote({ kind: "ok", text: `Saved. Every screen now shows \u201c${r.reply.name}\u201d.` });
        } else setLabelNote({ kind: "ok", text: "Saved." });
    };
    const saveAccent = async (c: string) => {
        setAccent(c || ACCENT_DEFAULT);
        setAccentNote({ kind: "", text: "Saving\u2026" });
        const r = await send("/host/accent", { c });
        if (r.error !== undefined) {
            setAccent(app.accent);
            return setAccentNote({ kind: "error", text: `Not saved: ${r.error}` });
        }
        app.accent = c || ACCENT_DEFAULT;
        document.documentElement.style.setProperty("--accent", app.accent);
        setAccentNote({ kind: "ok", text: c ? `Saved: ${c}` : "Back to the standard amber." });
    };
    return (
        <div class="form-body settings">
            <section>
                <h3>Gear</h3>
                <div class="row">
                    <Switch
                        label="Demo mode"
                        on={app.demo === true}
                        busy={app.toggling}
                        onToggle={() => void toggleDemo()}
                    />
                    <p class="hint">The demo rig: eight made-up channels that move by themselves. Off shows live gear.</p>
                </div>
                <div class="row">
                    <button type="button" class="btn" onClick={() => openDialog("gear")}>
                        <Icon name="plug" />
                        Gear{"\u2026"}
                    </button>
                    <p class="hint">The backends and every unit they found; forget the units that went away.</p>
                </div>
            </section>
            <section>
                <h3>
                    <label for="hostName">Host label</label>
                </h3>
                <p class="hint" id="hostNameHint">
                    The name every screen shows beside Quorvel. Leave empty for this computer's name
                    {fallback ? ` (\u201c${fallback}\u201d)` : ""}.
                </p>
                <form
                    class="row"
                    onSubmit={(e) => {
                        e.preventDefault();
                        void saveLabel();
                    }}
                >
                    <input
                        id="hostName"
                        class="text"
                        maxLength={40}
                        autoComplete="off"
                        value={name}
                        placeholder={fallback || "Host name"}
                        data-autofocus=""
                        aria-describedby="hostNameHint hostNameNote"
                        onInput={(e) => {
                            typed.current = true;
                            setName((e.currentTarget as HTMLInputElement).value);
                        }}
                    />
                    <button type="submit" class="btn-primary">
                        Save
                    </button>
                </form>
                <p class={`form-status ${labelNote.kind}`} id="hostNameNote" role="status">
                    {labelNote.text}
                </p>
            </section>
            <section>
                <h3 id="accentLabel">Accent colour</h3>
                <p class="hint">The colour of the header line, the switches and the focus rings on every screen.</p>
                <div class="row swatches" role="group" aria-labelledby="accentLabel">
                    {SWATCHES.map(([c, label]) => (
                        <button
                            type="button"
                            class="swatch"
                            style={{ background: c }}
                            aria-label={label}
                            aria-pressed={accent.toLowerCase() === c ? "true" : "false"}
                            title={`${label} ${c}`}
                            onClick={() => void saveAccent(c === ACCENT_DEFAULT ? "" : c)}
                        >
                            {accent.toLowerCase() === c && <Icon name="check" />}
                        </button>
                    ))}
                    <label class="custom-colour">
                        <span>Other</span>
                        <input
                            type="color"
                            value={accentOk(accent) ? accent : ACCENT_DEFAULT}
                            aria-label="Other accent colour"
                            onChange={(e) => void saveAccent((e.currentTarget as HTMLInputElement).value.toLowerCase())}
                        />
                    </label>
                </div>
                <p class={`form-status ${accentNote.kind}`} role="status">
                    {accentNote.text}
                </p>
            </section>
        </div>
    );
}

function SettingsDialog() {
    return (
        <Dialog id="settingsDlg" class="small" open={app.dialog === "settings" && app.host} title="Settings" onClose={closeDialog}>
            <SettingsBody />
        </Dialog>
    );
}

// ---------- hidden cards ----------
function HiddenDialog() {
    const hidden = app.view.hidden;
    return (
        <Dialog id="hiddenDlg" class="small" open={app.dialog === "hidden"} title="Hidden cards" onClose={closeDialog}>
            <div class="form-body">
                {hidden.length === 0 ? (
                    <p class="intro">
                        No card is hidden. To hide one, use the crossed-out eye at the top right of its card. Hidden cards are hidden on
                        every screen.
                    </p>
                ) : (
                    <>
                        <p class="intro">Hidden on every screen. Show one again, or all of them.</p>
                        <ul class="hidden-list">
                            {hidden.map((addr) => {
                                const c = app.byAddr.get(addr);
                                return (
                                    <li key={addr}>
                                        <span class="who">
                                            <b>{c ? c.label : addr}</b>
                                            <small>{c ? `${c.model} \u00b7 ${addr}` : `${addr} \u00b7 not on the rig now`}</small>
                                        </span>
                                        <button type="button" class="btn" aria-label={`Show ${c ? c.label : addr}`} onClick={() => showCards([addr])}>
                                            <Icon name="eye" />
                                            Show
                                        </button>
                                    </li>
                                );
                            })}
                        </ul>
                    </>
                )}
            </div>
            {hidden.length > 0 && (
                <footer>
                    <p class="form-status" />
                    <button type="button" class="btn-primary" onClick={() => showCards(hidden)}>
                        Show all
                    </button>
                </footer>
            )}
        </Dialog>
    );
}

// ---------- shortcuts and about ----------
export const SHORTCUTS: Array<[string, string, boolean]> = [
    ["S", "Next sort order (Shift+S: the one before)", false],
    ["Z", "Next card size (Shift+Z: the one before)", false],
    ["A", "Go to the next channel with an alert", false],
    ["T", "Timeline of the card in focus", false],
    ["E", "Event log", false],
    ["L", "Line check", false],
    ["H", "Hidden cards", false],
    ["D", "Demo on or off", true],
    ["?", "This list", false],
    ["Esc", "Close a dialog or the menu", false],
    ["\u2190 \u2192 \u2191 \u2193", "On a card's move grip: move the card", false],
];

function KeysDialog() {
    return (
        <Dialog id="keysDlg" class="small" open={app.dialog === "keys"} title="Keyboard shortcuts" onClose={closeDialog}>
            <div class="form-body">
                <table class="keys">
                    <tbody>
                        {SHORTCUTS.filter(([, , host]) => !host || app.host).map(([k, what]) => (
                            <tr>
                                <th scope="row">
                                    <kbd>{k}</kbd>
                                </th>
                                <td>{what}</td>
                            </tr>
                        ))}
                    </tbody>
                </table>
                <p class="hint">Letters work anywhere on the page except while typing in a field.</p>
            </div>
        </Dialog>
    );
}

function AboutDialog() {
    return (
        <Dialog id="aboutDlg" class="small" open={app.dialog === "about"} title="About Quorvel" onClose={closeDialog}>
            <div class="form-body about">
                <p class="big">
                    Quorvel <b id="aboutVersion">{app.version || "\u2014"}</b>
                    {app.codename && <span class="codename"> \u201c{app.codename}\u201d</span>}
                </p>
                <p>Watches the wireless microphones and in-ear monitors of a live show.</p>
                <dl>
                    <dt>Host</dt>
                    <dd>{app.hostLabel || "\u2014"}</dd>
                    <dt>Mode</dt>
                    <dd>{app.demo === null ? "\u2014" : app.demo ? "Demo rig" : "Live gear"}</dd>
                    <dt>Channels</dt>
                    <dd>{app.cards.length}</dd>
                </dl>
                <p class="links">
                    <button type="button" class="linkish" onClick={() => openDialog("doc", "guide")}>
                        User guide
                    </button>
                    <button type="button" class="linkish" onClick={() => openDialog("doc", "privacy")}>
                        Privacy
                    </button>
                    <button type="button" class="linkish" onClick={() => openDialog("doc", "eula")}>
                        Licence
                    </button>
                </p>
            </div>
        </Dialog>
    );
}

export function Dialogs() {
    return (
        <>
            <DocDialog />
            <ThresholdsDialog />
            <SettingsDialog />
            <HiddenDialog />
            <KeysDialog />
            <AboutDialog />
            <TimelineDialog />
            <EventLogDialog />
            <LineCheckDialog />
            <GearDialog />
            <SpectrumDialog />
            <LocationDialog />
            <SuggestDialog />
            <BackupsDialog />
        </>
    );
}
