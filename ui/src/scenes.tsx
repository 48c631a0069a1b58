// The scenes pop-out: the current scene, large, the host label, and the scene list to save and
// recall from.
import { render } from "preact";
import "./scenes.css";
import { request } from "./api";
import { ScenesPanel } from "./components/scenes";
import { readReply, type StatusReply } from "./replies";
import { ACCENT_DEFAULT, accentOk, isNum, isObj, str } from "./util";

interface State {
    conn: "connecting" | "ok" | "down" | "denied";
    host: string;
    name: string | null;
    n: number | null;
}

const st: State = { conn: "connecting", host: "", name: null, n: null };
let rev: number | null = null;

function Scenes() {
    const connText = { connecting: "Connecting\u2026", ok: "Connected", down: "Server not reachable", denied: "Not allowed on this device" }[st.conn];
    const kicker = st.name ? (st.n !== null ? `Scene ${st.n}` : "Scene") : "";
    return (
        <>
            <header>
                <b>Quorvel</b>
                <span id="host">{st.host}</span>
            </header>
            <main aria-live="polite">
                <div class="kicker" id="num">
                    {kicker}
                </div>
                <h1 id="scene" class={st.name ? undefined : "none"}>
                    {st.name ?? "No scene"}
                </h1>
            </main>
            <div class="popout-list">
                <ScenesPanel onRecalled={() => void poll(false)} />
            </div>
            <div id="conn" class={st.conn === "ok" ? "ok" : st.conn === "connecting" ? "" : "down"} role="status">
                <span class="dot" aria-hidden="true" />
                <span id="connText">{connText}</span>
            </div>
        </>
    );
}

const root = document.getElementById("app")!;
const draw = () => render(<Scenes />, root);

function show(j: StatusReply): void {
    // The static part is not needed here, so every poll after the first asks without it.
    if (isNum(j.static_rev)) rev = j.static_rev;
    document.documentElement.style.setProperty("--accent", accentOk(j.accent) ? j.accent : ACCENT_DEFAULT);
    st.host = str(j.host_label);
    const sc: Partial<StatusReply["current_scene"]> = isObj(j.current_scene) ? j.current_scene : {};
    st.name = typeof sc.name === "string" && sc.name ? sc.name : null;
    st.n = isNum(sc.n) ? sc.n : null;
    const title = `${st.name ? `${st.name} \u00b7 ` : ""}Quorvel`;
    if (document.title !== title) document.title = title;
}

async function poll(again = true): Promise<void> {
    try {
        const res = await request("GET", "/status", rev !== null ? { rev } : null, 1800);
        if (res.status === 403) st.conn = "denied";
        else if (!res.ok) throw new Error(String(res.status));
        else {
            const j = await readReply<StatusReply>(res);
            st.conn = "ok";
            if (j) show(j);
        }
    } catch {
        st.conn = "down";
    }
    draw();
    if (again) setTimeout(poll, 1000);
}

draw();
void poll();
