// The gear panel: the backends that poll the wireless gear and every unit they have found, online
// or not. On the Quorvel computer it also forgets the units that have gone away. It is drawn from
// the last /status reply, so it follows the gear second by second while it is open.
import { useEffect, useRef, useState } from "preact/hooks";
import { app, closeDialog, forgetOffline } from "../state";
import type { BackendReply, StatusReply } from "../replies";
import { isNum, isObj, str } from "../util";
import { Dialog, type FormNote, Icon } from "./common";

export interface BackendRow {
    name: string;
    error: string | null;
    configured: boolean;
    connected: number;
    devices: number;
}

// The server's backend list: {"name", "configured", "connected", "devices"} or {"name", "error"}.
export function parseBackends(v: BackendReply[] | undefined): BackendRow[] {
    if (!Array.isArray(v)) return [];
    return v.filter(isObj).map((b) => ({
        name: str(b.name) || "Unnamed backend",
        error: typeof b.error === "string" ? b.error || "unknown failure" : null,
        configured: b.configured === true,
        connected: isNum(b.connected) ? b.connected : 0,
        devices: isNum(b.devices) ? b.devices : 0,
    }));
}

export interface Unit {
    ip: string;
    model: string;
    deviceId: string;
    online: boolean;
    // the names the cards show, channel by channel
    names: string[];
}

// One entry per unit, in the server's order. A unit counts as online when it says so or when any
// of its channels does, as the server counts it when it forgets offline units.
export function gearUnits(devices: StatusReply["devices"] | undefined, labelOf: (addr: string) => string | undefined): Unit[] {
    if (!isObj(devices)) return [];
    const out: Unit[] = [];
    for (const [ip, dev] of Object.entries(devices)) {
        if (!isObj(dev)) continue;
        const chans = isObj(dev.channels) ? dev.channels : {};
        const keys = Object.keys(chans).sort((a, b) => Number(a) - Number(b) || a.localeCompare(b));
        const cards = keys.map((ch) => [ch, chans[ch]] as const).filter(([, c]) => isObj(c));
        out.push({
            ip,
            model: str(dev.model) || "Unknown model",
            deviceId: str(dev.device_id).trim(),
            online: dev.online === true || cards.some(([, c]) => c.online === true),
            names: cards.map(([ch, c]) => labelOf(`${ip}:${ch}`) || str(c.name) || `Ch ${ch}`),
        });
    }
    return out;
}

const plural = (n: number, one: string, many = `${one}s`) => `${n} ${n === 1 ? one : many}`;

function backendText(b: BackendRow): string {
    if (b.error !== null) return `Not available: ${b.error}`;
    if (!b.configured && b.devices === 0) return "Not set up";
    if (b.devices === 0) return "Looking for units: none found yet";
    // A backend that keeps no connection of its own counts every unit it lists as connected.
    const conn = b.connected !== b.devices ? `, ${b.connected} connected` : "";
    return `${plural(b.devices, "unit")}${conn}`;
}

function Backends() {
    if (app.demo === true) {
        return (
            <p class="gear-note" id="gearDemo">
                <Icon name="info" />
                <span>
                    <b>Demo mode: no gear is polled.</b> The cards come from the demo rig
                    {app.host ? "; switch Demo off in Settings to watch live gear." : "."}
                </span>
            </p>
        );
    }
    const list = parseBackends(app.last?.backends);
    if (!list.length) {
        return (
            <p class="gear-note">
                <Icon name="wait" />
                <span>No backend is running yet: Quorvel starts them when live mode begins.</span>
            </p>
        );
    }
    return (
        <ul class="gear-backends" aria-label="Backends">
            {list.map((b) => (
                <li key={b.name} class={b.error !== null ? "bad" : b.devices === 0 ? "idle" : "ok"}>
                    <Icon name={b.error !== null ? "warn" : b.devices ? "check" : "wait"} />
                    <b>{b.name}</b>
                    <span class="what">{backendText(b)}</span>
                </li>
            ))}
        </ul>
    );
}

function UnitList({ units }: { units: Unit[] }) {
    if (!units.length) {
        return <p class="gear-empty">No unit has been found yet.</p>;
    }
    return (
        <ul class="gear-units" aria-label="Units">
            {units.map((u) => (
                <li key={u.ip} class={u.online ? "on" : "off"}>
                    <span class="u-top">
                        <b class="u-model">{u.model}</b>
                        {u.deviceId && u.deviceId !== u.model && <span class="u-id">{u.deviceId}</span>}
                        <span class="u-ip">{u.ip}</span>
                    </span>
                    <span class="u-sub">
                        <span class={`u-state ${u.online ? "on" : "off"}`}>
                            <Icon name={u.online ? "check" : "off"} />
                            {u.online ? "Online" : "Offline"}
                        </span>
                        <span class="u-chs">{plural(u.names.length, "channel")}</span>
                        {u.names.length > 0 && <span class="u-names">{u.names.join(", ")}</span>}
                    </span>
                </li>
            ))}
        </ul>
    );
}


// Forget offline devices: asks first, then says how many units went.
function Forget({ offline }: { offline: number }) {
    const [phase, setPhase] = useState<"idle" | "ask" | "busy">("idle");
    const [note, setNote] = useState<FormNote>({ kind: "", text: "" });
    // the count the question named, so that the buttons say the same while the gear changes
    const [asked, setAsked] = useState(0);
    const yes = useRef<HTMLButtonElement>(null);
    const start = useRef<HTMLButtonElement>(null);
    useEffect(() => {
        if (phase === "ask") yes.current?.focus();
    }, [phase]);
    const ask = () => {
        if (phase !== "idle") return;
        if (offline === 0) return setNote({ kind: "", text: "No unit is offline: there is nothing to forget." });
        setNote({
            kind: "",
            text: `Forget ${offline === 1 ? "the offline unit" : `the ${offline} offline units`}? ${
                offline === 1 ? "Its cards go" : "Their cards go"} away now; a unit that answers again comes back by itself.`,
        });
        setAsked(offline);
        setPhase("ask");
    };
    const back = () => {
        setPhase("idle");
        setNote({ kind: "", text: "" });
        requestAnimationFrame(() => start.current?.focus());
    };
    const go = async () => {
        setPhase("busy");
        setNote({ kind: "", text: "Forgetting\u2026" });
        const r = await forgetOffline();
        setPhase("idle");
        requestAnimationFrame(() => start.current?.focus());
        if ("error" in r) return setNote({ kind: "error", text: `Nothing forgotten: ${r.error}` });
        if (r.removed === 0) {
            return setNote({
                kind: "",
                text: app.demo ? "Removed 0 offline units: the demo rig keeps its units." : "Removed 0 offline units: none was offline.",
            });
        }
        setNote({ kind: "ok", text: `Removed ${plural(r.removed, "offline unit")}.` });
    };
    return (
        <footer class="gear-foot">
            <p class={`form-status ${note.kind}`} id="gearNote" role="status">
                {note.text}
            </p>
            {phase === "ask" ? (
                <span class="gear-btns">
                    <button type="button" class="btn" onClick={back}>
                        {asked === 1 ? "Keep it" : "Keep them"}
                    </button>
                    <button type="button" class="btn-primary btn-stop" ref={yes} onClick={() => void go()}>
                        {asked === 1 ? "Forget 1 unit" : `Forget ${asked} units`}
                    </button>
                </span>
            ) : (
                <button
                    type="button"
                    class="btn"
                    ref={start}
                    aria-disabled={phase === "busy" ? "true" : undefined}
                    title="Drop the units that no longer answer, with their cards; units that answer stay"
                    onClick={ask}
                >
                    <Icon name="x" />
                    Forget offline devices
                </button>
            )}
        </footer>
    );
}

function GearBody() {
    const units = gearUnits(app.last?.devices, (addr) => app.byAddr.get(addr)?.label);
    const offline = units.filter((u) => !u.online).length;
    return (
        <>
            <div class="form-body gear">
                <section aria-labelledby="gearBackendsTitle">
                    <h3 id="gearBackendsTitle">Backends</h3>
                    <Backends />
                </section>
                <section aria-labelledby="gearUnitsTitle">
                    <h3 id="gearUnitsTitle">
                        Units
                        <span class="gear-count">
                            {units.length === 0
                                ? ""
                                : offline
                                  ? `${units.length - offline} online, ${offline} offline`
                                  : units.length === 1
                                    ? "online"
                                    : `all ${units.length} online`}
                        </span>
                    </h3>
                    <UnitList units={units} />
                </section>
            </div>
            {app.host && <Forget offline={offline} />}
        </>
    );
}

export function GearDialog() {
    return (
        <Dialog id="gearDlg" class="small gear-dlg" open={app.dialog === "gear"} title="Gear" onClose={closeDialog}>
            <GearBody />
        </Dialog>
    );
}
