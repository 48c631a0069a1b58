// The event log: every channel that went offline or came back and every alert flag that came up
// or cleared, newest first, read again every five seconds while it is open; with the CSV
// downloads and, on the Quorvel computer, the exports through its save dialog.
import { useEffect, useState } from "preact/hooks";
import { apiUrl, failureText, refusalText, request } from "../api";
import { EVENT_WINDOWS, clock, parseEvents, windowWords, type LogEvent } from "../history";
import { readReply, type EventLogReply } from "../replies";
import { app, closeDialog, exportFile, openTimeline, serverNow, type ExportKind, type Exported } from "../state";
import { Dialog, Icon } from "./common";
import { usePoll } from "./poll";
import { Segments } from "./segments";

const REFRESH_MS = 5000;
const LIMIT = 500;

let lastMins = 240;
let lastCard = "";

function useEvents(mins: number): { events: LogEvent[] | null; error: string; at: number } {
    const [state, setState] = useState<{ events: LogEvent[] | null; error: string; at: number; mins: number }>({
        events: null,
        error: "",
        at: 0,
        mins,
    });
    useEffect(() => {
        setState((s) => ({ ...s, events: s.mins === mins ? s.events : null, mins }));
    }, [mins]);
    usePoll(
        async (current) => {
            try {
                const res = await request("GET", "/eventlog", { mins }, 8000);
                if (!res.ok) throw new Error(await refusalText(res));
                const events = parseEvents(await readReply<EventLogReply>(res));
                if (current()) setState({ events, error: "", at: serverNow(), mins });
            } catch (e) {
                if (current()) setState((s) => ({ ...s, error: failureText(e) }));
            }
        },
        REFRESH_MS,
        [mins],
    );
    return state;
}

function cardLabel(key: string, label: string, name: string): { who: string; where: string } {
    const c = app.byAddr.get(key);
    const [ip, ch] = key.split(":");
    return { who: label || name || c?.label || key, where: c ? `Ch ${c.ch} \u00b7 ${c.model}` : `Ch ${ch ?? "?"} \u00b7 ${ip}` };
}

function EventRows({ events, now }: { events: LogEvent[]; now: number }) {
    return (
        <table class="ev-table">
            <thead>
                <tr>
                    <th scope="col" class="t">
                        Time
                    </th>
                    <th scope="col" class="who">
                        Card
                    </th>
                    <th scope="col">Event</th>
                </tr>
            </thead>
            <tbody>
                {events.map((e) => {
                    const { who, where } = cardLabel(e.key, e.label, e.name);
                    return (
                        <tr class={e.bad ? "bad" : "ok"} data-key={e.key} data-t={e.t} key={`${e.t}|${e.key}|${e.msg}`}>
                            <td class="t">{clock(e.t, now)}</td>
                            <td class="who">
                                <button
                                    type="button"
                                    class="linkish"
                                    title={`Timeline of ${who}`}
                                    onClick={() => openTimeline(e.key)}
                                >
                                    {who}
                                </button>
                                <small>{where}</small>
                            </td>
                            <td class="what">
                                <span class="ev-msg">
                                    <Icon name={e.bad ? "warn" : "check"} />
                                    <span>
                                        {e.bad && <span class="sr-only">Problem: </span>}
                                        {e.msg}
                                    </span>
                                </span>
                            </td>
                        </tr>
                    );
                })}
            </tbody>
        </table>
    );
}

// The downloads, and on the Quorvel computer the exports, with the outcome in words.
export function Exports({ mins }: { mins: number }) {
    const [busy, setBusy] = useState<ExportKind | null>(null);
    const [note, setNote] = useState<Exported | null>(null);
    const run = async (which: ExportKind) => {
        if (busy) return;
        setBusy(which);
        setNote({ kind: "ok", text: "Choose where to save in the dialog on the Quorvel computer\u2026" });
        const r = await exportFile(which, mins);
        setBusy(null);
        setNote(r);
    };
    const span = windowWords(mins);
    return (
        <div class="ev-out">
            <div class="ev-btns">
                <a
                    class="btn"
                    id="evCsv"
                    href={apiUrl("/eventlog", { csv: 1, mins })}
                    download="Quorvel-events.csv"
                    title={`The events of the last ${span} as a spreadsheet file`}
                >
                    <Icon name="download" />
                    Download CSV
                </a>
                <a
                    class="btn"
                    id="evTimelineCsv"
                    href={apiUrl("/history.csv", { mins })}
                    download="Quorvel-timeline.csv"
                    title={`Every sample of every channel in the last ${span} as a spreadsheet file`}
                >
                    <Icon name="download" />
                    Download timeline CSV
                </a>
                {app.host && (
                    <>
                        <button
                            type="button"
                            class="btn"
                            aria-disabled={busy ? "true" : "false"}
                            title={`Save the events of the last ${span} to a file on this computer`}
                            onClick={() => void run("events")}
                        >
                            <Icon name="save" />
                            Export events{"\u2026"}
                        </button>
                        <button
                            type="button"
                            class="btn"
                            aria-disabled={busy ? "true" : "false"}
                            title={`Save every sample of the last ${span} to a file on this computer`}
                            onClick={() => void run("csv")}
                        >
                            <Icon name="save" />
                            Export timeline{"\u2026"}
                        </button>
                    </>
                )}
            </div>
            <p class={`form-status${note?.kind === "error" ? " error" : note?.kind === "ok" && !busy ? " ok" : ""}`} id="exportStatus" role="status">
                {note?.kind === "error" && <Icon name="warn" />}
                {note?.text}
            </p>
        </div>
    );
}

function EventLogBody() {
    const [mins, setMins] = useState(lastMins);
    const [card, setCard] = useState(lastCard);
    lastMins = mins;
    lastCard = card;
    const { events, error, at } = useEvents(mins);
    const now = at || serverNow();
    const shown = events ? (card ? events.filter((e) => e.key === card) : events) : [];
    // Every card on the rig, and any that is in the log but not on the rig now.
    const choices = new Map<string, string>();
    for (const c of app.cards) choices.set(c.addr, `${c.label} \u00b7 Ch ${c.ch} \u00b7 ${c.model}`);
    for (const e of events ?? []) if (!choices.has(e.key)) choices.set(e.key, `${e.name || e.key} \u00b7 ${e.key}`);
    if (card && !choices.has(card)) choices.set(card, card);

    let count = "";
    if (events) {
        const total = events.length;
        const newest = total >= LIMIT ? ` (the newest ${LIMIT})` : "";
        count = card
            ? `${shown.length} of ${total} events in the last ${windowWords(mins)}${newest}`
            : `${total} ${total === 1 ? "event" : "events"} in the last ${windowWords(mins)}${newest}`;
    }
    return (
        <>
            <div class="form-body ev-body">
                <div class="tl-bar">
                    <label class="sel">
                        <span>Card</span>
                        <select id="evCard" value={card} data-autofocus="" onChange={(e) => setCard((e.currentTarget as HTMLSelectElement).value)}>
                            <option value="">All cards</option>
                            {[...choices].map(([k, text]) => (
                                <option value={k} key={k}>
                                    {text}
                                </option>
                            ))}
                        </select>
                    </label>
                    <Segments label="Time window" id="evWin" options={EVENT_WINDOWS} value={mins} onPick={setMins} />
                </div>
                <p class={`ev-count${error ? " error" : ""}`} id="evCount" role="status">
                    {error ? (
                        <>
                            <Icon name="warn" />
                            {`Could not read the event log: ${error}. Trying again every 5 s.`}
                        </>
                    ) : events ? (
                        count
                    ) : (
                        "Loading\u2026"
                    )}
                </p>
                <div class="ev-scroll" tabIndex={0} role="region" aria-label="Events, newest first">
                    {events && shown.length > 0 && <EventRows events={shown} now={now} />}
                    {events && shown.length === 0 && (
                        <p class="ev-empty">
                            {card ? "Nothing happened on this card" : "Nothing happened"} in the last {windowWords(mins)}. An event is logged
                            when a channel goes offline or comes back, and when an alert flag comes up or clears.
                        </p>
                    )}
                </div>
            </div>
            <footer class="ev-foot">
                <Exports mins={mins} />
            </footer>
        </>
    );
}

export function EventLogDialog() {
    const open = app.dialog === "events";
    return (
        <Dialog id="evDlg" class="wide tall" open={open} title="Event log" onClose={closeDialog}>
            {open && <EventLogBody />}
        </Dialog>
    );
}
