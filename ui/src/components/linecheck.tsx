// Line check: the header button that shows its progress, and the dialog that starts and stops
// it. What it shows comes from the server on every poll, so every screen agrees.
import { useState } from "preact/hooks";
import { clock } from "../history";
import { app, closeDialog, lineCheckDone, openDialog, serverNow, startLineCheck, stopLineCheck } from "../state";
import { dbfsText, readDbfs } from "../util";
import { Dialog, type FormNote, Icon } from "./common";

// The check level, typed and shown in dBFS as the cards show audio (the server keeps the gear's
// level, 1 to 100; 20 is −40 dBFS, a normal speaking voice).
let lastLevel = dbfsText(20);

export function LineCheckButton() {
    const c = app.linecheck;
    const done = lineCheckDone();
    const total = c.passed.length + c.pending.length;
    let body;
    let title;
    let cls = "icon-btn lc-btn";
    if (c.active) {
        cls += " run";
        title = `Line check running: ${c.passed.length} of ${total} mics passed`;
        body = (
            <>
                <Icon name="wait" />
                <span class="lc-txt">
                    <span class="lc-lab">Line check</span>{" "}
                    <b class="lc-n">
                        {c.passed.length}/{total}
                    </b>
                </span>
                <span class="lc-more">who is waiting?</span>
            </>
        );
    } else if (done) {
        cls += " done";
        title = "Line check complete: every online mic passed";
        body = (
            <>
                <Icon name="check" />
                <span class="lc-txt">
                    <span class="lc-lab">Line check</span> <b class="lc-n">complete</b>
                </span>
            </>
        );
    } else {
        title = "Line check: talk into every mic and watch them pass";
        body = (
            <>
                <Icon name="mic" />
                <span class="btn-text">Line check</span>
            </>
        );
    }
    return (
        <button type="button" class={cls} id="lcBtn" aria-haspopup="dialog" title={title} onClick={() => openDialog("linecheck")}>
            {body}
        </button>
    );
}

// The mics the check covers, by name, each waiting or passed.
function MicList() {
    const c = app.linecheck;
    const rows = [
        ...c.pending.map((k) => ({ k, pass: false })),
        ...c.passed.map((k) => ({ k, pass: true })),
    ].map((r) => ({ ...r, m: app.byAddr.get(r.k) }));
    rows.sort((a, b) => (a.m?.label ?? a.k).localeCompare(b.m?.label ?? b.k, undefined, { numeric: true }) || a.k.localeCompare(b.k));
    return (
        <ul class="lc-list" aria-label="Mics">
            {rows.map(({ k, pass, m }) => (
                <li class={pass ? "pass" : "wait"} key={k}>
                    <Icon name={pass ? "check" : "wait"} />
                    <span class="who">
                        <b>{m ? m.label : k}</b>
                        <small>{m ? `Ch ${m.ch} \u00b7 ${m.model}` : k}</small>
                    </span>
                    <span class="state">{pass ? "Passed" : "Waiting"}</span>
                </li>
            ))}
        </ul>
    );
}

function LineCheckBody() {
    const c = app.linecheck;
    const [level, setLevel] = useState(c.active ? dbfsText(c.minAudio) : lastLevel);
    const [note, setNote] = useState<FormNote>({ kind: "", text: "" });
    const [busy, setBusy] = useState(false);
    lastLevel = level;
    const now = serverNow();
    const total = c.passed.length + c.pending.length;

    const start = async () => {
        if (busy) return;
        const typed = readDbfs(level, 1, 100);
        if ("error" in typed) {
            setNote({ kind: "error", text: typed.error });
            document.getElementById("lcLevel")?.focus();
            return;
        }
        setBusy(true);
        setNote({ kind: "", text: "Starting\u2026" });
        const r = await startLineCheck(typed.level);
        setBusy(false);
        if ("error" in r) setNote({ kind: "error", text: `Not started: ${r.error}` });
        else {
            setLevel(dbfsText(r.level));
            setNote({ kind: "ok", text: `Started at ${dbfsText(r.level)} dBFS. Talk into each mic in turn.` });
            requestAnimationFrame(() => document.querySelector<HTMLElement>("#lcForm .btn-primary")?.focus());
        }
    };
    const stop = async () => {
        if (busy) return;
        setBusy(true);
        const error = await stopLineCheck();
        setBusy(false);
        setNote(error ? { kind: "error", text: `Not stopped: ${error}` } : { kind: "ok", text: "Stopped." });
        if (!error) requestAnimationFrame(() => document.getElementById("lcLevel")?.focus());
    };

    let last = "";
    if (!c.active && c.ended) {
        const n = c.passed.length;
        last =
            c.ended.how === "auto"
                ? `Line check complete at ${clock(c.ended.ts, now)}: ${n === 1 ? "the one mic" : `all ${n} mics`} passed.`
                : `The last check was stopped at ${clock(c.ended.ts, now)} with ${n} ${n === 1 ? "mic" : "mics"} passed.`;
    }
    return (
        <form
            id="lcForm"
            noValidate
            onSubmit={(e) => {
                e.preventDefault();
                void (c.active ? stop() : start());
            }}
        >
            <div class="form-body lc-body">
                {c.active ? (
                    <>
                        <p class="lc-progress">
                            <b id="lcCount">
                                {c.passed.length} of {total}
                            </b>{" "}
                            mics passed <span class="dim-text">at {dbfsText(c.minAudio)} dBFS audio, started {c.started ? clock(c.started, now) : ""}</span>
                        </p>
                        <div class="lc-meter" aria-hidden="true">
                            <i style={{ width: `${total ? (100 * c.passed.length) / total : 0}%` }} />
                        </div>
                        <MicList />
                        <p class="hint">
                            Each mic passes by itself the first time Quorvel sees it with good RF and audio at {dbfsText(c.minAudio)} dBFS or louder. The
                            check ends by itself once every online mic has passed.
                        </p>
                    </>
                ) : (
                    <>
                        <p class="intro">
                            Walk the stage and talk into every mic. Each online mic passes by itself the first time Quorvel sees it with good
                            RF and audio at the check level or louder; its card shows a green tick. The check ends by itself when every
                            online mic has passed. In-ear transmitters and chargers are left out.
                        </p>
                        <div class="field">
                            <label for="lcLevel">Check level</label>
                            <span class="inp">
                                <input
                                    id="lcLevel"
                                    autoComplete="off"
                                    maxLength={6}
                                    value={level}
                                    data-autofocus=""
                                    aria-invalid={note.kind === "error" && note.text.startsWith("Type") ? "true" : "false"}
                                    aria-describedby="lcLevelHint"
                                    onInput={(e) => {
                                        setLevel((e.currentTarget as HTMLInputElement).value);
                                        if (note.kind === "error") setNote({ kind: "", text: "" });
                                    }}
                                />
                                <span class="unit">dBFS</span>
                            </span>
                            <p class="hint" id="lcLevelHint">
                                Audio level a mic must reach, {dbfsText(1)} to 0.0 dBFS ({dbfsText(20)} dBFS is a normal speaking voice)
                            </p>
                        </div>
                        {last && (
                            <p class={`lc-last${c.ended?.how === "auto" ? " done" : ""}`} id="lcLast">
                                <Icon name={c.ended?.how === "auto" ? "check" : "info"} />
                                {last}
                            </p>
                        )}
                    </>
                )}
            </div>
            <footer>
                <p class={`form-status${note.kind ? ` ${note.kind}` : ""}`} id="lcStatus" role="status">
                    {note.kind === "error" && <Icon name="warn" />}
                    {note.text}
                </p>
                {c.active ? (
                    <button type="submit" class="btn-primary btn-stop" aria-disabled={busy ? "true" : "false"}>
                        Stop line check
                    </button>
                ) : (
                    <button type="submit" class="btn-primary" aria-disabled={busy ? "true" : "false"}>
                        Start line check
                    </button>
                )}
            </footer>
        </form>
    );
}

export function LineCheckDialog() {
    const open = app.dialog === "linecheck";
    return (
        <Dialog id="lcDlg" class="small" open={open} title="Line check" onClose={closeDialog}>
            {open && <LineCheckBody />}
        </Dialog>
    );
}
