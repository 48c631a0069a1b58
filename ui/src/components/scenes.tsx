// The scene list: save the cards and view as a numbered scene, recall, overwrite, rename,
// reorder, delete and archive. Used by the scenes pop-out and by the Scenes dialog of the cards
// page; it talks to the server on its own, so it needs nothing of the cards page's state.
import { useState } from "preact/hooks";
import { request, send } from "../api";
import { readReply, type SnapshotsReply } from "../replies";
import { isNum, isObj, str } from "../util";
import { usePoll } from "./poll";
import "./scenes.css";

export interface SceneRow {
    name: string;
    n: number | null;
    hidden: number;
    ts: number;
}

interface Listing {
    rows: SceneRow[];
    current: string | null;
    owner: string;
    allowRemote: boolean;
}

const REFRESH_MS = 3000;
const NAME_MAX = 60;

// The index in number order (unnumbered last, equal numbers in index order).
export function sceneRows(index: SnapshotsReply["snapshots"] | undefined): SceneRow[] {
    if (!isObj(index)) return [];
    const rows = Object.entries(index).map(([name, e]) => {
        const o = isObj(e) ? e : {};
        return { name, n: isNum(o.n) ? o.n : null, hidden: isNum(o.hidden) ? o.hidden : 0, ts: isNum(o.ts) ? o.ts : 0 };
    });
    return rows
        .map((r, i) => ({ r, i }))
        .sort((a, b) => (a.r.n ?? 9999) - (b.r.n ?? 9999) || a.i - b.i)
        .map(({ r }) => r);
}

// The name as the server stores it: letters, digits, "_", " " and "-", trimmed, at most 60.
export function cleanSceneName(text: string): string {
    return Array.from(text.replace(/[^\p{L}\p{N}_ -]/gu, "").trim()).slice(0, NAME_MAX).join("");
}

function when(ts: number): string {
    if (!ts) return "";
    return new Date(ts * 1000).toLocaleString(undefined, { month: "short", day: "numeric", hour: "numeric", minute: "2-digit" });
}

export function ScenesPanel(props: { onRecalled?: () => void }) {
    const [list, setList] = useState<Listing | null>(null);
    const [error, setError] = useState<string>("");
    const [note, setNote] = useState<string>("");
    const [busy, setBusy] = useState(false);
    const [name, setName] = useState("");
    const [renaming, setRenaming] = useState<string | null>(null);
    const [renameTo, setRenameTo] = useState("");
    const [confirm, setConfirm] = useState<string | null>(null); // "delete:<name>" or "archive"

    const load = usePoll(
        async (current) => {
            try {
                const res = await request("GET", "/snapshots", null, 4000);
                if (res.status === 403) throw new Error("Scenes: not allowed on this device; pair it first");
                if (!res.ok) throw new Error(`Scenes: the server answered ${res.status}`);
                const j = await readReply<SnapshotsReply>(res);
                if (!j || !current()) return;
                const cur = isObj(j.current) ? str(j.current.name) : "";
                setList({ rows: sceneRows(j.snapshots), current: cur || null, owner: str(j.owner), allowRemote: j.allow_remote === true });
                setError("");
            } catch (e) {
                if (current()) setError(e instanceof Error && e.message.startsWith("Scenes") ? e.message : "Scenes: server not reachable");
            }
        },
        REFRESH_MS,
        [],
    );

    // Runs one change; the server's refusal or an ok of 0 becomes the error line.
    const act = async (path: string, query: Record<string, string>, done: string, failed: string, body?: unknown) => {
        setBusy(true);
        setNote("");
        const r = await send(path, query, body);
        setBusy(false);
        setConfirm(null);
        if (r.error !== undefined) setError(`${failed}: ${r.error}`);
        else if (r.reply.ok === 0) setError(`${failed}.`);
        else {
            setError("");
            setNote(done);
        }
        await load();
        return r.error === undefined && r.reply.ok !== 0;
    };

    const rows = list?.rows ?? [];
    const consoleOwns = list?.owner === "console";
    const clean = cleanSceneName(name);
    const exists = rows.some((r) => r.name === clean);

    const save = async (e: Event) => {
        e.preventDefault();
        if (!clean) {
            setError("Give the scene a name: letters, digits, spaces, - or _");
            return;
        }
        if (await act("/snapshots/save", { name: clean }, exists ? `Scene \u201c${clean}\u201d overwritten` : `Scene \u201c${clean}\u201d saved`, "Not saved")) setName("");
    };
    const recall = async (r: SceneRow) => {
        if (await act("/snapshots/load", { name: r.name }, `Scene \u201c${r.name}\u201d recalled`, `\u201c${r.name}\u201d not recalled`)) props.onRecalled?.();
    };
    const move = (i: number, step: number) => {
        const order = rows.map((r) => r.name);
        const j = i + step;
        if (j < 0 || j >= order.length) return;
        [order[i], order[j]] = [order[j]!, order[i]!];
        void act("/snapshots/reorder", {}, "Scenes renumbered", "Not renumbered", { order });
    };
    const rename = async (e: Event, r: SceneRow) => {
        e.preventDefault();
        const to = cleanSceneName(renameTo);
        if (!to) {
            setError("Give the scene a name: letters, digits, spaces, - or _");
            return;
        }
        if (to !== r.name && rows.some((x) => x.name === to)) {
            setError(`There is a scene \u201c${to}\u201d already`);
            return;
        }
        if (await act("/snapshots/rename", { name: r.name, to }, `Renamed to \u201c${to}\u201d`, "Not renamed")) setRenaming(null);
    };

    return (
        <section class="scenes-panel" aria-label="Scenes">
            <form class="scene-new" onSubmit={save}>
                <label for="sceneName">Scene name</label>
                <input
                    id="sceneName"
                    type="text"
                    maxLength={NAME_MAX}
                    value={name}
                    placeholder="e.g. Act 1"
                    autocomplete="off"
                    data-autofocus
                    onInput={(e) => setName((e.currentTarget as HTMLInputElement).value)}
                />
                <button type="submit" class="btn primary" id="sceneSave" disabled={busy || (consoleOwns && !exists)}>
                    {exists ? "Overwrite scene" : "Save scene"}
                </button>
            </form>
            {consoleOwns && <p class="scene-owner">The mixing console owns the scene set: scenes are created, recalled and numbered from the console.</p>}
            {list?.owner === "streamdeck" && <p class="scene-owner">Remote recall is on: a Stream Deck or other surface may recall scenes too.</p>}
            <p class={`scene-msg${error ? " err" : ""}`} role="status" aria-live="polite" id="sceneMsg">
                {error || note}
            </p>
            {list && rows.length === 0 && <p class="scene-empty">No scenes yet. Set up the cards, then save a scene for each act or set change.</p>}
            <ol class="scene-list" id="sceneList">
                {rows.map((r, i) => {
                    const current = list?.current === r.name;
                    return (
                        <li class={`scene-row${current ? " current" : ""}`} key={r.name} data-scene={r.name}>
                            <span class="scene-n">{r.n ?? "\u2013"}</span>
                            {renaming === r.name ? (
                                <form class="scene-rename" onSubmit={(e) => void rename(e, r)}>
                                    <input
                                        type="text"
                                        aria-label={`New name for ${r.name}`}
                                        maxLength={NAME_MAX}
                                        value={renameTo}
                                        ref={(el) => el?.focus()}
                                        onInput={(e) => setRenameTo((e.currentTarget as HTMLInputElement).value)}
                                        onKeyDown={(e) => {
                                            if (e.key === "Escape") {
                                                e.stopPropagation();
                                                e.preventDefault();
                                                setRenaming(null);
                                            }
                                        }}
                                    />
                                    <button type="submit" class="btn" disabled={busy}>
                                        Rename
                                    </button>
                                    <button type="button" class="btn" onClick={() => setRenaming(null)}>
                                        Cancel
                                    </button>
                                </form>
                            ) : (
                                <span class="scene-name">
                                    <b>{r.name}</b>
                                    {current && <span class="scene-cur">current</span>}
                                    <small>{[when(r.ts), r.hidden ? `${r.hidden} hidden` : ""].filter(Boolean).join(" \u00b7 ")}</small>
                                </span>
                            )}
                            {renaming !== r.name && (
                                <span class="scene-acts">
                                    <button type="button" class="btn primary" disabled={busy || consoleOwns} onClick={() => void recall(r)} aria-label={`Recall ${r.name}`}>
                                        Recall
                                    </button>
                                    <button
                                        type="button"
                                        class="btn"
                                        disabled={busy}
                                        title="Save the cards and view as they are now into this scene"
                                        aria-label={`Overwrite ${r.name} with the cards as they are now`}
                                        onClick={() => void act("/snapshots/update", { name: r.name }, `Scene \u201c${r.name}\u201d overwritten`, "Not overwritten")}
                                    >
                                        Overwrite
                                    </button>
                                    <button
                                        type="button"
                                        class="btn"
                                        disabled={busy}
                                        aria-label={`Rename ${r.name}`}
                                        onClick={() => {
                                            setRenaming(r.name);
                                            setRenameTo(r.name);
                                        }}
                                    >
                                        Rename
                                    </button>
                                    <button type="button" class="btn icon" disabled={busy || consoleOwns || i === 0} aria-label={`Move ${r.name} up`} title="Move up (renumbers)" onClick={() => move(i, -1)}>
                                        {"\u2191"}
                                    </button>
                                    <button type="button" class="btn icon" disabled={busy || consoleOwns || i === rows.length - 1} aria-label={`Move ${r.name} down`} title="Move down (renumbers)" onClick={() => move(i, 1)}>
                                        {"\u2193"}
                                    </button>
                                    {confirm === `delete:${r.name}` ? (
                                        <button type="button" class="btn danger" disabled={busy} onClick={() => void act("/snapshots/delete", { name: r.name }, `Scene \u201c${r.name}\u201d deleted`, "Not deleted")}>
                                            Really delete?
                                        </button>
                                    ) : (
                                        <button type="button" class="btn" disabled={busy || consoleOwns} aria-label={`Delete ${r.name}`} onClick={() => setConfirm(`delete:${r.name}`)}>
                                            Delete
                                        </button>
                                    )}
                                </span>
                            )}
                        </li>
                    );
                })}
            </ol>
            {rows.length > 0 && (
                <p class="scene-foot">
                    {confirm === "archive" ? (
                        <button type="button" class="btn danger" disabled={busy} onClick={() => void act("/snapshots/archive", {}, "Scenes archived: the list starts again at 1", "Not archived")}>
                            Really archive all {rows.length} scenes?
                        </button>
                    ) : (
                        <button type="button" class="btn" disabled={busy} onClick={() => setConfirm("archive")} title="Moves every scene into the archive folder and starts an empty list">
                            Archive all scenes
                        </button>
                    )}
                </p>
            )}
        </section>
    );
}
