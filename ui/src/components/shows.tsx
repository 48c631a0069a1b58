// Shows on the cards page: File > New show, Open, Save and Save As (through the native dialog on
// the Quorvel computer), the page title with the show's name and its unsaved mark, the start-up
// prompt, the Scenes dialog and the current scene in the header.
import { useEffect, useState } from "preact/hooks";
import { refusalText, request, send } from "../api";
import { readReply, type ChangeReply, type StartupReply } from "../replies";
import { app, closeDialog, openDialog, rerender, toast } from "../state";
import { isNum, isObj, str } from "../util";
import { Dialog, Icon } from "./common";
import { ScenesPanel } from "./scenes";

export type FileOp = "open" | "save" | "saveas";

let fileBusy = false;

// The open show's file name ("Untitled show" when there is none).
export function showName(): string {
    const file = str(app.last?.current_file);
    if (!file) return "Untitled show";
    return file.split(/[\\/]/).pop() || file;
}

// The current scene of the last poll.
export function currentScene(): { name: string; n: number | null } | null {
    const sc = app.last?.current_scene;
    if (!isObj(sc) || typeof sc.name !== "string" || !sc.name) return null;
    return { name: sc.name, n: isNum(sc.n) ? sc.n : null };
}

function hostOnly(what: string): boolean {
    if (app.host) return true;
    toast(`${what}: only on the Quorvel computer`, true);
    return false;
}

const KEPT_WORDS =
    "Your unsaved changes are kept in \u201cBefore new show.qvl\u201d in the shows folder; bring them back with File > Bring back the previous show.";

// File > New show: keeps an unsaved show in its own file first, then clears names, photos,
// scenes and the layout.
export async function fileNew(): Promise<void> {
    if (!hostOnly("New show") || fileBusy) return;
    // Names, photos and scenes go: asked every time, saved or not.
    if (!window.confirm(app.dirty ? `Start a new show? ${KEPT_WORDS}` : "Start a new show? Names, photos and scenes are cleared.")) return;
    fileBusy = true;
    const r = await send("/show/new", null);
    fileBusy = false;
    if (r.error !== undefined) toast(`New show: ${r.error}`, true);
    else toast(app.dirty ? "New show: names, photos and scenes cleared; the show before is kept" : "New show: names, photos and scenes cleared");
}

// File > Bring back the previous show: reopens the show kept by the last New or Open, untitled.
export async function fileRestore(): Promise<void> {
    if (!hostOnly("Bring back the previous show") || fileBusy) return;
    if (app.dirty && !window.confirm(`Bring back the previous show? ${KEPT_WORDS.replace("Your unsaved changes are", "The show open now is")}`)) return;
    fileBusy = true;
    const r = await send("/show/restore", null);
    fileBusy = false;
    if (r.error !== undefined) toast(`Bring back the previous show: ${r.error}`, true);
    else toast("The previous show is back, untitled: save it to keep it");
}

const OP_WORDS: Record<FileOp, [string, string]> = {
    open: ["Open show", "Opened"],
    save: ["Save show", "Saved to"],
    saveas: ["Save show as", "Saved to"],
};

// File > Open, Save and Save As. The server shows the native dialog on the Quorvel computer, so
// the request lasts as long as that dialog is open.
export async function fileOp(op: FileOp): Promise<void> {
    if (!(op in OP_WORDS)) return;
    const [what, done] = OP_WORDS[op];
    if (!hostOnly(what) || fileBusy) return;
    if (op === "open" && app.dirty && !window.confirm(`Open another show? ${KEPT_WORDS}`)) return;
    fileBusy = true;
    if (op !== "save" || !str(app.last?.current_file)) toast(`${what}: choose the file on the Quorvel computer\u2026`);
    try {
        const res = await request("POST", `/show/${op}`, null, 30 * 60_000);
        if (!res.ok) {
            toast(`${what}: ${await refusalText(res)}`, true);
            return;
        }
        const j = await readReply<ChangeReply>(res);
        if (!j) toast(`${what}: the server's reply was not understood`, true);
        else if (j.cancelled === 1) toast(`${what}: cancelled, nothing changed`);
        else if (j.ok === 1) toast(`${done} ${str(j.path)}`);
        else toast(`${what}: ${str(j.error) || "failed"}${op === "open" ? "; the show is unchanged" : ""}`, true);
    } catch {
        toast(`${what}: server not reachable`, true);
    } finally {
        fileBusy = false;
    }
}

// The current scene, in the header: opens the scene list.
export function SceneChip() {
    const sc = currentScene();
    if (app.conn === "connecting" || app.conn === "denied") return null;
    return (
        <button
            type="button"
            class={`scene-chip${sc ? "" : " none"}`}
            id="sceneChip"
            aria-haspopup="dialog"
            title="Scenes: save and recall"
            onClick={() => openDialog("scenes")}
        >
            <Icon name="list" />
            <span id="currentScene">{sc ? `${sc.n !== null ? `${sc.n} \u00b7 ` : ""}${sc.name}` : "Scenes"}</span>
        </button>
    );
}

export function ScenesDialog() {
    return (
        <Dialog id="scenesDlg" open={app.dialog === "scenes"} title="Scenes" onClose={closeDialog}>
            <ScenesPanel onRecalled={rerender} />
            <p class="hint">
                <a href={`/scenes${location.search}`} target="_blank" rel="noopener">
                    Open the scenes pop-out
                </a>{" "}
                for a second screen.
            </p>
        </Dialog>
    );
}

interface Startup {
    name: string;
    scenes: number;
    labels: number;
    dirty: boolean;
    when: string | null;
    enabled: boolean;
}

let startup: Startup | null = null;

// Asks once, on the Quorvel computer, whether to carry on with the last show.
export async function checkStartup(): Promise<void> {
    try {
        const res = await request("GET", "/startup", { consume: 1 }, 4000);
        const j = await readReply<StartupReply>(res);
        if (!j || j.pending !== true) return;
        startup = {
            name: str(j.name) || "Untitled show",
            scenes: isNum(j.scenes) ? j.scenes : 0,
            labels: isNum(j.labels) ? j.labels : 0,
            dirty: j.dirty === true,
            when: typeof j.when === "string" ? j.when : null,
            enabled: j.enabled !== false,
        };
        openDialog("startup");
    } catch {
        // no prompt: the page simply carries on with the show the server has open
    }
}

// Turns the start-up question on or off. Gives the preference the server keeps, or null.
export async function setStartupPrompt(on: boolean): Promise<boolean | null> {
    const r = await send("/startup/prompt", { on: on ? 1 : 0 });
    if (r.error !== undefined) {
        toast(`Start-up question: ${r.error}`, true);
        return null;
    }
    const enabled = r.reply.enabled === true;
    if (app.last) app.last.startup_prompt = enabled;
    app.startupPrompt = enabled;
    rerender();
    return enabled;
}

export function StartupDialog() {
    const [ask, setAsk] = useState(true);
    useEffect(() => {
        if (startup) setAsk(startup.enabled);
    }, [app.dialog]);
    const s = startup;
    const open = app.dialog === "startup" && s !== null;
    const pick = (run?: () => void) => {
        closeDialog();
        run?.();
    };
    return (
        <Dialog id="startupDlg" open={open} title="Carry on with the last show?" onClose={closeDialog}>
            {s && (
                <div class="startup">
                    <p>
                        <b id="startupName">{s.name}</b>
                        {s.dirty ? " (with unsaved changes)" : ""}: {s.labels} {s.labels === 1 ? "name" : "names"}, {s.scenes}{" "}
                        {s.scenes === 1 ? "scene" : "scenes"}.
                    </p>
                    {s.when && <p class="hint">Autosaved at {s.when}.</p>}
                    <div class="row-btns">
                        <button type="button" class="btn primary" data-autofocus onClick={() => pick()}>
                            Carry on
                        </button>
                        <button type="button" class="btn" onClick={() => pick(() => void fileOp("open"))}>
                            Open another show{"\u2026"}
                        </button>
                        <button type="button" class="btn" onClick={() => pick(() => void fileNew())}>
                            New show
                        </button>
                    </div>
                    <label class="check">
                        <input
                            type="checkbox"
                            id="startupAsk"
                            checked={ask}
                            onChange={(e) => {
                                const on = (e.currentTarget as HTMLInputElement).checked;
                                setAsk(on);
                                void setStartupPrompt(on).then((v) => v !== null && setAsk(v));
                            }}
                        />
                        Ask this at every start
                    </label>
                </div>
            )}
        </Dialog>
    );
}
