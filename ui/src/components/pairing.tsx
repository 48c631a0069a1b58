// Phones and apps on the Quorvel computer: "Pair a phone" (the QR code and the link with the
// pairing key), the app that asks to pair (its four-digit code and what it may do, approve or
// deny) and "Paired apps" (who holds a token, revoke). Only the host's own page shows these: the
// server gives the pairing key, the open request and the app list to loopback callers only.
import { useEffect, useState } from "preact/hooks";
import { apiUrl, request } from "../api";
import { app, closeDialog, post, rerender, toast } from "../state";
import { readReply, type NetReply } from "../replies";
import { isObj, str } from "../util";
import { Dialog, Icon } from "./common";

export interface NetEntry {
    name: string;
    ip: string;
    wired: boolean;
    kind: string;
}

export interface NetInfo {
    ips: string[];
    adapters: NetEntry[];
    gearIp: string;
    deviceIp: string;
    phoneIp: string;
    qrIp: string;
    needsChoice: boolean;
    port: number;
    token: string;
}

// GET /net, read into shape; null when the server cannot be asked.
export async function fetchNet(): Promise<NetInfo | null> {
    try {
        const res = await request("GET", "/net", null, 6000);
        if (!res.ok) return null;
        const j = await readReply<NetReply>(res);
        if (!j) return null;
        const adapters = Array.isArray(j.adapters)
            ? j.adapters.filter(isObj).map((a) => ({ name: str(a.name), ip: str(a.ip), wired: a.wired === true, kind: str(a.kind) }))
            : [];
        return {
            ips: Array.isArray(j.ips) ? j.ips.map(str) : [],
            adapters,
            gearIp: str(j.gear_ip),
            deviceIp: str(j.device_ip),
            phoneIp: str(j.phone_ip),
            qrIp: str(j.qr_ip),
            needsChoice: j.needs_choice === true,
            port: typeof j.port === "number" ? j.port : Number(location.port) || 1176,
            token: str(j.token),
        };
    } catch {
        return null;
    }
}

export const KIND_WORDS: Record<string, string> = { wired: "wired", wifi: "Wi-Fi", virtual: "virtual" };

export function adapterText(a: NetEntry): string {
    const kind = KIND_WORDS[a.kind];
    return `${a.name} \u2014 ${a.ip}${kind && !a.name.toLowerCase().includes(kind.toLowerCase()) ? ` (${kind})` : ""}`;
}

export const SCOPE_WORDS: Record<string, string> = {
    identify: "make a unit identify itself",
    linecheck: "start and stop a line check",
    labels: "rename cards",
};

function scopeList(v: unknown): string[] {
    return Array.isArray(v) ? v.map(str).filter((s) => s in SCOPE_WORDS) : [];
}

// ---------- Pair a phone ----------

function PairBody() {
    const [net, setNet] = useState<NetInfo | null | undefined>(undefined);
    const [ip, setIp] = useState("");
    useEffect(() => {
        void fetchNet().then((n) => {
            setNet(n);
            if (n) setIp(n.qrIp || n.adapters[0]?.ip || "");
        });
    }, []);
    if (net === undefined) return <div class="form-body"><p class="intro">Reading this computer's networks{"\u2026"}</p></div>;
    if (net === null || !net.token)
        return (
            <div class="form-body">
                <p class="form-status error" role="alert">The pairing code could not be read from the server. Try again in a moment.</p>
            </div>
        );
    const choices = net.adapters.length ? net.adapters : net.ips.map((a) => ({ name: "Network", ip: a, wired: false, kind: "" }));
    const link = `http://${ip}:${net.port}/?k=${encodeURIComponent(net.token)}`;
    const loopbackOnly = choices.every((c) => c.ip === "127.0.0.1");
    return (
        <div class="form-body pair">
            <p class="intro">
                Scan the code with the phone's camera. The phone must be on the same network as this computer; it can then see the
                cards and change names, colours and scenes, but not the settings of this computer.
            </p>
            {loopbackOnly ? (
                <p class="form-status error" role="alert">This computer has no network address a phone could reach. Connect it to the show network first.</p>
            ) : (
                <>
                    {choices.length > 1 && (
                        <label class="pair-net">
                            <span>Network the phone is on</span>
                            <select value={ip} onChange={(e) => setIp((e.target as HTMLSelectElement).value)}>
                                {choices.map((c) => (
                                    <option key={c.ip} value={c.ip}>
                                        {adapterText(c)}
                                    </option>
                                ))}
                            </select>
                        </label>
                    )}
                    <div class="qrbox">
                        <img id="pairQr" src={apiUrl("/qr", { ip })} width={264} height={264} alt={`QR code of the phone link ${link}`} />
                    </div>
                    <p class="pair-link">
                        <a id="pairLink" href={link} target="_blank" rel="noopener">
                            {link}
                        </a>
                        <button
                            type="button"
                            class="btn"
                            onClick={() =>
                                void navigator.clipboard?.writeText(link).then(
                                    () => toast("Phone link copied"),
                                    () => toast("Copy failed: select the link and copy it", true),
                                )
                            }
                        >
                            Copy link
                        </button>
                    </p>
                    <p class="hint">
                        Anyone with this link can see the show and change cards. Share it only with the crew.
                    </p>
                </>
            )}
        </div>
    );
}

function PairDialog() {
    return (
        <Dialog id="pairDlg" class="small" open={app.dialog === "pair" && app.host} title="Pair a phone" onClose={closeDialog}>
            <PairBody />
        </Dialog>
    );
}

// ---------- an app asks to pair ----------

interface Pending {
    id: string;
    name: string;
    ip: string;
    code: string;
    scopes: string[];
}

function pending(): Pending | null {
    const p = app.last?.pair_pending;
    if (!app.host || !isObj(p) || !str(p.id)) return null;
    return { id: str(p.id), name: str(p.name), ip: str(p.ip), code: str(p.code), scopes: scopeList(p.scopes) };
}

let deciding = "";

async function decide(id: string, approve: boolean): Promise<void> {
    deciding = id;
    rerender();
    const r = await post("/pair/decide", { id, ok: approve ? 1 : 0 }, approve ? "Not approved" : "Not denied");
    deciding = "";
    if (r) {
        if (r.ok === 1) toast(approve ? "App approved: it has 60 seconds to pick up its key" : "App refused");
        else toast("That request is no longer waiting: it ran out of time or was answered", true);
        if (isObj(app.last)) app.last = { ...app.last, pair_pending: null };
    }
    rerender();
}

// A panel, not a modal: an app that asks must not block the show on the operator's screen.
function PairRequestPanel() {
    const p = pending();
    if (!p) return null;
    const busy = deciding === p.id;
    return (
        <section class="pair-request" id="pairRequest" role="dialog" aria-labelledby="pairRequestTitle" aria-live="polite">
            <h2 id="pairRequestTitle">An app asks to connect</h2>
            <p>
                <b class="pair-app">{p.name}</b> at <span class="mono">{p.ip}</span>
            </p>
            <p class="pair-code-line">
                Approve only if the app shows this code:
                <span class="pair-code" aria-label={`code ${p.code.split("").join(" ")}`}>{p.code}</span>
            </p>
            <p class="pair-scopes">
                {p.scopes.length
                    ? `It may read the show and ${p.scopes.map((s) => SCOPE_WORDS[s]).join(", ")}.`
                    : "It may read the show, and change nothing."}
            </p>
            <div class="pair-btns">
                <button type="button" class="btn" disabled={busy} onClick={() => void decide(p.id, false)}>
                    Deny
                </button>
                <button type="button" class="btn-primary" aria-disabled={busy ? "true" : "false"} onClick={() => !busy && void decide(p.id, true)}>
                    Approve
                </button>
            </div>
        </section>
    );
}

// ---------- Paired apps ----------

interface PairedApp {
    id: string;
    name: string;
    ip: string;
    scopes: string[];
}

function pairedApps(): PairedApp[] {
    const list = app.last?.paired_apps;
    if (!Array.isArray(list)) return [];
    return list.filter(isObj).map((a) => ({ id: str(a.id), name: str(a.name), ip: str(a.ip), scopes: scopeList(a.scopes) }));
}

async function revoke(a: PairedApp): Promise<void> {
    const r = await post("/pair/revoke", { id: a.id }, `${a.name} not removed`);
    if (!r) return;
    if (isObj(app.last) && Array.isArray(app.last.paired_apps)) {
        app.last = { ...app.last, paired_apps: app.last.paired_apps.filter((x) => !(isObj(x) && x.id === a.id)) };
    }
    toast(`${a.name} removed: its key no longer works`);
    rerender();
}

function AppsDialog() {
    const apps = pairedApps();
    return (
        <Dialog id="appsdlg" class="small" open={app.dialog === "apps" && app.host} title="Paired apps" onClose={closeDialog}>
            <div class="form-body">
                <p class="intro">Apps such as a Stream Deck plug-in that were approved on this computer. Removing one stops its key at once.</p>
                {apps.length === 0 ? (
                    <p class="gear-empty" id="appsEmpty">No app is paired.</p>
                ) : (
                    <ul class="apps-list" aria-label="Paired apps">
                        {apps.map((a) => (
                            <li key={a.id}>
                                <span class="app-main">
                                    <b>{a.name}</b> <span class="mono">{a.ip}</span>
                                    <span class="app-scopes">
                                        {a.scopes.length ? `May ${a.scopes.map((s) => SCOPE_WORDS[s]).join(", ")}` : "Reads only"}
                                    </span>
                                </span>
                                <button type="button" class="btn" aria-label={`Remove ${a.name}`} onClick={() => void revoke(a)}>
                                    <Icon name="x" />
                                    Remove
                                </button>
                            </li>
                        ))}
                    </ul>
                )}
            </div>
        </Dialog>
    );
}

export function PairingDialogs() {
    return (
        <>
            <PairDialog />
            <AppsDialog />
            <PairRequestPanel />
        </>
    );
}
