// Help > Report a problem: the diagnostics this computer would send (secrets already removed),
// the operator's own words and contact, and the answer of the report service in plain words.
// Nothing leaves the computer until Send is pressed.
import { useEffect, useState } from "preact/hooks";
import { refusalText, request } from "../api";
import { readReply, type ChangeReply, type DiagReply } from "../replies";
import { app, closeDialog } from "../state";
import { str } from "../util";
import { Dialog, type FormNote, Icon } from "./common";

const KINDS: Array<[string, string]> = [
    ["problem", "Something went wrong"],
    ["idea", "An idea"],
    ["works", "It works well"],
];

// The answer word of /report/send in the operator's words.
export const REASONS: Record<string, { ok: boolean; text: string }> = {
    sent: { ok: true, text: "Sent. Thank you: the report has reached the makers of Quorvel." },
    busy: { ok: false, text: "Not sent: the report service is busy. Try again in a few minutes." },
    unavailable: { ok: false, text: "Not sent: the report service is down for maintenance. Try again later." },
    "too big": { ok: false, text: "Not sent: the report is too large. Shorten the text, or leave the diagnostics out." },
    rejected: { ok: false, text: "Not sent: the report service refused it. Check the text and try again." },
    failed: {
        ok: false,
        text: "Not sent: the report address is not allowed, or the service answered with an error. Copy the diagnostics and send them by e-mail instead.",
    },
    offline: {
        ok: false,
        text: "Not sent: this computer cannot reach the report service. Check the internet connection, or copy the diagnostics and send them by e-mail.",
    },
    empty: { ok: false, text: "Nothing sent: describe what happened first." },
};

const TEXT_MAX = 20000;

function ReportForm() {
    const [diag, setDiag] = useState<{ text: string; to: string } | { error: string } | null>(null);
    const [kind, setKind] = useState("problem");
    const [text, setText] = useState("");
    const [gear, setGear] = useState("");
    const [contact, setContact] = useState("");
    const [withDiag, setWithDiag] = useState(true);
    const [busy, setBusy] = useState(false);
    const [status, setStatus] = useState<FormNote>({ kind: "", text: "" });

    useEffect(() => {
        let live = true;
        (async () => {
            try {
                const res = await request("GET", "/diag/report", null, 10000);
                if (!res.ok) throw new Error(await refusalText(res));
                const j = await readReply<DiagReply>(res);
                if (live) setDiag(j ? { text: str(j.text), to: str(j.to) } : { error: "the server's reply was not understood" });
            } catch (e) {
                if (live) setDiag({ error: e instanceof Error && e.message !== "Failed to fetch" ? e.message : "server not reachable" });
            }
        })();
        return () => {
            live = false;
        };
    }, []);

    const submit = async (form: HTMLFormElement) => {
        if (busy) return;
        if (!text.trim()) {
            setStatus({ kind: "error", text: REASONS.empty!.text });
            form.querySelector<HTMLElement>("#probText")?.focus();
            return;
        }
        setBusy(true);
        setStatus({ kind: "", text: "Sending\u2026 (this can take up to 20 seconds)" });
        let word = "";
        try {
            const res = await request(
                "POST",
                "/report/send",
                null,
                30000,
                JSON.stringify({ kind, text, gear: gear.trim(), contact: contact.trim(), diag: withDiag }),
            );
            const j = await readReply<ChangeReply>(res).catch(() => null);
            word = j ? str(j.reason) : "";
            if (!word && !res.ok) {
                setBusy(false);
                setStatus({ kind: "error", text: `Not sent: the Quorvel server answered ${res.status}.` });
                return;
            }
        } catch {
            setBusy(false);
            setStatus({ kind: "error", text: "Not sent: the Quorvel server is not reachable." });
            return;
        }
        setBusy(false);
        const r = REASONS[word] ?? { ok: false, text: `Not sent (${word || "no answer"}).` };
        setStatus({ kind: r.ok ? "ok" : "error", text: r.text });
        if (r.ok) setText("");
    };

    const copy = async () => {
        if (!diag || "error" in diag) return;
        try {
            await navigator.clipboard.writeText(diag.text);
            setStatus({ kind: "ok", text: "Diagnostics copied." });
        } catch {
            setStatus({ kind: "error", text: "Could not copy: select the text and copy it by hand." });
        }
    };

    return (
        <form
            id="probForm"
            noValidate
            onSubmit={(e) => {
                e.preventDefault();
                void submit(e.currentTarget as HTMLFormElement);
            }}
        >
            <div class="form-body prob-body">
                <p class="intro">
                    Tell the makers of Quorvel what happened. Nothing leaves this computer until you press <b>Send</b>.
                    {diag && "to" in diag && diag.to && (
                        <>
                            {" "}
                            The report goes to <span class="prob-to" id="probTo">{diag.to}</span>.
                        </>
                    )}
                </p>
                <fieldset class="prob-kinds">
                    <legend>This is about</legend>
                    {KINDS.map(([k, label]) => (
                        <label>
                            <input type="radio" name="kind" value={k} checked={kind === k} onChange={() => setKind(k)} />
                            {label}
                        </label>
                    ))}
                </fieldset>
                <label class="prob-field">
                    <span>What happened</span>
                    <textarea
                        id="probText"
                        rows={5}
                        maxLength={TEXT_MAX}
                        data-autofocus=""
                        value={text}
                        placeholder="What you did, what you expected, what Quorvel did instead"
                        onInput={(e) => setText((e.currentTarget as HTMLTextAreaElement).value)}
                    />
                </label>
                <label class="prob-field">
                    <span>Gear involved (optional)</span>
                    <input
                        id="probGear"
                        maxLength={200}
                        value={gear}
                        placeholder="e.g. ULXD4Q firmware 2.7, tinySA Ultra"
                        onInput={(e) => setGear((e.currentTarget as HTMLInputElement).value)}
                    />
                </label>
                <label class="prob-field">
                    <span>Your e-mail or phone, for an answer (optional)</span>
                    <input
                        id="probContact"
                        maxLength={254}
                        autoComplete="email"
                        value={contact}
                        onInput={(e) => setContact((e.currentTarget as HTMLInputElement).value)}
                    />
                </label>
                <label class="prob-check">
                    <input
                        type="checkbox"
                        id="probDiag"
                        checked={withDiag}
                        onChange={(e) => setWithDiag((e.currentTarget as HTMLInputElement).checked)}
                    />
                    Include the diagnostics below (no pairing key, photos or channel names)
                </label>
                <details class="prob-diag" open>
                    <summary>Diagnostics</summary>
                    {diag === null && <p>Loading{"\u2026"}</p>}
                    {diag && "error" in diag && <p class="err">Could not load the diagnostics: {diag.error}.</p>}
                    {diag && "text" in diag && (
                        <>
                            <pre id="probDiagText" tabIndex={0}>
                                {diag.text}
                            </pre>
                            <button type="button" class="btn" id="probCopy" onClick={() => void copy()}>
                                Copy diagnostics
                            </button>
                        </>
                    )}
                </details>
            </div>
            <footer>
                <p class={`form-status${status.kind ? ` ${status.kind}` : ""}`} id="probStatus" role="status">
                    {status.kind === "error" && <Icon name="warn" />}
                    {status.text}
                </p>
                <button type="submit" class="btn-primary" id="probSend" aria-disabled={busy ? "true" : "false"}>
                    Send
                </button>
            </footer>
        </form>
    );
}

export function ReportDialog() {
    return (
        <Dialog id="probdlg" class="small prob" open={app.dialog === "report" && app.host} title="Report a problem" onClose={closeDialog}>
            <ReportForm />
        </Dialog>
    );
}
