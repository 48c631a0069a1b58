// Card notes: one card's name, tape colour, group and console channel, the mic an in-ear pack
// follows, the performer's photo, and swapping the person with another card. Every change goes
// to the server at once and shows on every screen at the next poll.
import { useState } from "preact/hooks";
import type { CardModel } from "../model";
import { app, closeDialog, openDialog, post, toast } from "../state";
import { isNum, mapOf, str, tapeOk } from "../util";
import { Dialog, type FormNote, Icon, Switch } from "./common";
import { PhotoEditor } from "./photo";

// Console tape colours as they come on the roll, plus the page's own "Other" picker.
export const TAPES: ReadonlyArray<readonly [string, string]> = [
    ["#f4f4f0", "White"],
    ["#ffd500", "Yellow"],
    ["#ff8c1a", "Orange"],
    ["#e52b2b", "Red"],
    ["#ff5fa2", "Pink"],
    ["#8e4dd6", "Purple"],
    ["#1f6fe0", "Blue"],
    ["#19b3c7", "Cyan"],
    ["#2fb34a", "Green"],
    ["#9aa3ad", "Grey"],
    ["#7a4b2a", "Brown"],
];

const LABEL_MAX = 60;
const GROUP_MAX = 24;

export function openNotes(addr: string): void {
    app.notesAddr = addr;
    openDialog("notes");
}


// Returns the group names in use, sorted.
export function groupNames(): string[] {
    const names = new Set<string>();
    for (const c of app.cards) if (c.group) names.add(c.group);
    return [...names].sort((a, b) => a.localeCompare(b, undefined, { numeric: true, sensitivity: "base" }));
}

export function NotesDialog() {
    const m = app.dialog === "notes" ? app.byAddr.get(app.notesAddr) : undefined;
    return (
        <Dialog id="notesDlg" class="small" open={m !== undefined} title={m ? `Card \u2014 ${m.label}` : "Card"} onClose={closeDialog}>
            {m && <NotesBody key={m.addr} m={m} />}
        </Dialog>
    );
}

const NONE: FormNote = { kind: "", text: "" };

function NotesBody({ m }: { m: CardModel }) {
    const links = mapOf(app.statics.iemlinks);
    const labels = mapOf(app.statics.labels);
    const follows = str(links[m.addr]);
    const followedBy = Object.keys(links).find((iem) => links[iem] === m.addr) ?? "";
    // Opens with the name the card shows: its own label, else the receiver's name.
    const shownName = str(labels[m.addr]) || (m.label === `Ch ${m.ch}` ? "" : m.label);
    const [name, setName] = useState(follows ? "" : shownName);
    const [group, setGroup] = useState(m.group);
    const [consoleCh, setConsoleCh] = useState(m.console === null ? "" : String(m.console));
    const [swapWith, setSwapWith] = useState("");
    const [nameNote, setNameNote] = useState<FormNote>(NONE);
    const [tapeNote, setTapeNote] = useState<FormNote>(NONE);
    const [groupNote, setGroupNote] = useState<FormNote>(NONE);
    const [chNote, setChNote] = useState<FormNote>(NONE);
    const [busy, setBusy] = useState(false);
    const writeNames = app.last?.write_names === true;
    const others = app.cards.filter((c) => c.addr !== m.addr && c.kind !== "charger");
    const mics = app.cards.filter((c) => c.kind === "mic" && c.addr !== m.addr);
    const labelOf = (addr: string) => app.byAddr.get(addr)?.label ?? addr;

    const saveName = async () => {
        const text = name.trim().slice(0, LABEL_MAX);
        const r = await post("/label", { key: m.addr, name: text }, "Name");
        if (!r) return;
        if (!text) setNameNote({ kind: "ok", text: "Name removed: the card shows the receiver's name." });
        else if (writeNames && r.sent === true) setNameNote({ kind: "ok", text: `Saved and written to the receiver.` });
        else if (writeNames) setNameNote({ kind: "ok", text: "Saved. The receiver did not take the name (only Shure receivers can)." });
        else setNameNote({ kind: "ok", text: "Saved." });
    };
    const saveTape = async (c: string) => {
        if (c && !tapeOk(c)) {
            setTapeNote({ kind: "error", text: "A colour is # and 3 to 8 hex digits, or a colour word." });
            return;
        }
        if (await post("/color", { key: m.addr, c: c || "none" }, "Tape colour")) {
            setTapeNote({ kind: "ok", text: c ? `Tape: ${c}` : "Tape removed." });
        }
    };
    const saveGroup = async () => {
        const r = await post("/group", { key: m.addr, g: group }, "Group");
        if (!r) return;
        const saved = str(mapOf(r.groups)[m.addr]);
        setGroup(saved);
        setGroupNote({ kind: "ok", text: saved ? `In group \u201c${saved}\u201d.` : "No group." });
    };
    const saveConsole = async () => {
        const t = consoleCh.trim();
        if (t && !(/^\d{1,3}$/.test(t) && Number(t) >= 1 && Number(t) <= 999)) {
            setChNote({ kind: "error", text: "A console channel is a whole number from 1 to 999." });
            return;
        }
        const r = await post("/consolech", { key: m.addr, n: t }, "Console channel");
        if (!r) return;
        const n = mapOf(r.consolech)[m.addr];
        setChNote({ kind: "ok", text: isNum(n) ? `Console channel ${n}.` : "No console channel." });
    };
    const saveFollow = async (mic: string) => {
        const r = await post("/iemlink", { iem: m.addr, mic }, "Follows");
        if (r) toast(mic ? `${m.label} follows ${labelOf(mic)}` : `${m.label} follows no mic`);
    };
    const swap = async () => {
        if (!swapWith || busy) return;
        setBusy(true);
        const r = await post("/swap", { a: m.addr, b: swapWith }, "Swap");
        setBusy(false);
        if (r && r.ok === 1) {
            toast(`Swapped ${m.label} and ${labelOf(swapWith)}`);
            closeDialog();
        } else if (r) toast("Swap: nothing to swap", true);
    };

    return (
        <div class="form-body settings notes">
            <p class="hint">
                Ch {m.ch} · {m.model} · {m.ip}
            </p>
            <section>
                <h3>
                    <label for="noteName">Name</label>
                </h3>
                {follows ? (
                    <p class="hint">This in-ear pack shows the name and face of {labelOf(follows)}, the mic it follows.</p>
                ) : (
                    <form
                        class="row"
                        onSubmit={(e) => {
                            e.preventDefault();
                            void saveName();
                        }}
                    >
                        <input
                            id="noteName"
                            class="text"
                            maxLength={LABEL_MAX}
                            autoComplete="off"
                            value={name}
                            placeholder="Performer or role"
                            data-autofocus=""
                            onInput={(e) => setName((e.currentTarget as HTMLInputElement).value)}
                        />
                        <button type="submit" class="btn-primary">
                            Save
                        </button>
                    </form>
                )}
                {app.host && (
                    <div class="row">
                        <Switch
                            id="writeNames"
                            label="Write names to receivers"
                            on={writeNames}
                            title="A name saved here is also written into the Shure receiver's channel name"
                            onToggle={() => void post("/gear/writenames", { on: writeNames ? 0 : 1 }, "Write names")}
                        />
                    </div>
                )}
                <p class={`form-status ${nameNote.kind}`} role="status">
                    {nameNote.text}
                </p>
            </section>
            <section>
                <h3 id="noteTapeLabel">Tape colour</h3>
                <div class="row swatches" role="group" aria-labelledby="noteTapeLabel">
                    {TAPES.map(([c, label]) => (
                        <button
                            type="button"
                            class="swatch"
                            style={{ background: c }}
                            aria-label={label}
                            aria-pressed={m.tape.toLowerCase() === c ? "true" : "false"}
                            title={label}
                            onClick={() => void saveTape(c)}
                        >
                            {m.tape.toLowerCase() === c && <Icon name="check" />}
                        </button>
                    ))}
                    <label class="custom-colour">
                        <span>Other</span>
                        <input
                            type="color"
                            value={/^#[0-9a-f]{6}$/i.test(m.tape) ? m.tape : "#888888"}
                            aria-label="Other tape colour"
                            onChange={(e) => void saveTape((e.currentTarget as HTMLInputElement).value.toLowerCase())}
                        />
                    </label>
                    <button type="button" class="btn" disabled={!m.tape} onClick={() => void saveTape("")}>
                        No tape
                    </button>
                </div>
                <p class={`form-status ${tapeNote.kind}`} role="status">
                    {tapeNote.text}
                </p>
            </section>
            <section>
                <h3>
                    <label for="noteGroup">Group</label>
                </h3>
                <form
                    class="row"
                    onSubmit={(e) => {
                        e.preventDefault();
                        void saveGroup();
                    }}
                >
                    <input
                        id="noteGroup"
                        class="text"
                        maxLength={GROUP_MAX}
                        autoComplete="off"
                        list="noteGroups"
                        value={group}
                        placeholder={"Band, Choir, Presenters\u2026"}
                        onInput={(e) => setGroup((e.currentTarget as HTMLInputElement).value)}
                    />
                    <datalist id="noteGroups">
                        {groupNames().map((g) => (
                            <option value={g} />
                        ))}
                    </datalist>
                    <button type="submit" class="btn-primary">
                        Save
                    </button>
                </form>
                <p class={`form-status ${groupNote.kind}`} role="status">
                    {groupNote.text}
                </p>
            </section>
            <section>
                <h3>
                    <label for="noteConsole">Console channel</label>
                </h3>
                <form
                    class="row"
                    onSubmit={(e) => {
                        e.preventDefault();
                        void saveConsole();
                    }}
                >
                    <input
                        id="noteConsole"
                        class="text num"
                        inputMode="numeric"
                        autoComplete="off"
                        value={consoleCh}
                        placeholder={"1\u2013999"}
                        aria-invalid={chNote.kind === "error" ? "true" : "false"}
                        onInput={(e) => setConsoleCh((e.currentTarget as HTMLInputElement).value)}
                    />
                    <button type="submit" class="btn-primary">
                        Save
                    </button>
                </form>
                <p class={`form-status ${chNote.kind}`} role="status">
                    {chNote.text}
                </p>
            </section>
            {m.iem && (
                <section>
                    <h3>
                        <label for="noteFollows">Follows mic</label>
                    </h3>
                    <p class="hint">The in-ear pack shows the name and face of the performer whose mic it follows.</p>
                    <div class="row">
                        <select id="noteFollows" value={follows} onChange={(e) => void saveFollow((e.currentTarget as HTMLSelectElement).value)}>
                            <option value="">No mic</option>
                            {mics.map((c) => {
                                const taken = Object.keys(links).find((iem) => iem !== m.addr && links[iem] === c.addr);
                                return (
                                    <option value={c.addr}>
                                        {c.label} ({c.addr}){taken ? ` \u2014 now followed by ${labelOf(taken)}` : ""}
                                    </option>
                                );
                            })}
                        </select>
                    </div>
                </section>
            )}
            {!m.iem && followedBy && <p class="hint">In-ear pack {labelOf(followedBy)} follows this mic.</p>}
            <section>
                <h3>Photo</h3>
                {follows ? (
                    <p class="hint">Shows the photo of {labelOf(follows)}. Change it on that card.</p>
                ) : (
                    <PhotoEditor addr={m.addr} label={m.label} photo={m.photo} />
                )}
            </section>
            <section>
                <h3>
                    <label for="noteSwap">Swap person</label>
                </h3>
                <p class="hint">When two performers wear each other's packs: their names and photos change places. Tape, group and console channel stay with the packs.</p>
                <div class="row">
                    <select id="noteSwap" value={swapWith} onChange={(e) => setSwapWith((e.currentTarget as HTMLSelectElement).value)}>
                        <option value="">Choose a card{"\u2026"}</option>
                        {others.map((c) => (
                            <option value={c.addr}>
                                {c.label} ({c.addr})
                            </option>
                        ))}
                    </select>
                    <button type="button" class="btn" id="noteSwapBtn" disabled={!swapWith || busy} onClick={() => void swap()}>
                        Swap
                    </button>
                </div>
            </section>
        </div>
    );
}
