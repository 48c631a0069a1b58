// Which network the gear is on, and which one the phones use. Asked once at launch when this
// computer has several networks and none was chosen (a panel that leaves the cards usable), and
// always reachable from the menu as "Networks".
import { useEffect, useState } from "preact/hooks";
import { app, closeDialog, post, rerender, toast } from "../state";
import { Dialog } from "./common";
import { adapterText, fetchNet, type NetInfo } from "./pairing";

let asked = false;
let launchNet: NetInfo | null = null;

// Called whenever the page learns whether it is the host's and in live mode: the first time the
// host's page sees live mode, asks /net whether the operator must choose. Demo mode has no gear
// to find, so it does not ask.
export function checkNetAtLaunch(): void {
    if (asked || !app.host || app.demo !== false) return;
    asked = true;
    void fetchNet().then((n) => {
        if (n && n.needsChoice && n.adapters.length > 1) {
            launchNet = n;
            rerender();
        }
    });
}

function NetForm(props: { net: NetInfo; onDone: () => void; onLater?: () => void }) {
    const { net } = props;
    const [gear, setGear] = useState(net.deviceIp || net.gearIp || net.adapters[0]?.ip || "");
    const [phone, setPhone] = useState(net.phoneIp || "same");
    const [busy, setBusy] = useState(false);
    const save = async () => {
        setBusy(true);
        const r = await post("/net/setup", { device: gear, phone }, "Network not saved");
        setBusy(false);
        if (!r) return;
        const qr = typeof r.qr_ip === "string" ? r.qr_ip : "";
        toast(`Gear network: ${r.device_ip || "not set"}. Phones get ${qr || "this computer's address"}.`);
        props.onDone();
    };
    return (
        <form
            class="form-body netform"
            onSubmit={(e) => {
                e.preventDefault();
                if (!busy) void save();
            }}
        >
            <fieldset>
                <legend>The wireless gear is on</legend>
                {net.adapters.map((a) => (
                    <label key={a.ip} class="net-choice">
                        <input type="radio" name="gearnet" value={a.ip} checked={gear === a.ip} onChange={() => setGear(a.ip)} />
                        <span>{adapterText(a)}</span>
                        {a.ip === net.gearIp && <span class="net-guess">likely</span>}
                    </label>
                ))}
            </fieldset>
            <label class="pair-net">
                <span>Phones connect through</span>
                <select value={phone} onChange={(e) => setPhone((e.target as HTMLSelectElement).value)}>
                    <option value="same">The same network as the gear</option>
                    {net.adapters
                        .filter((a) => a.ip !== gear)
                        .map((a) => (
                            <option key={a.ip} value={a.ip}>
                                {adapterText(a)}
                            </option>
                        ))}
                </select>
            </label>
            <div class="pair-btns">
                {props.onLater && (
                    <button type="button" class="btn" onClick={props.onLater}>
                        Later
                    </button>
                )}
                <button type="submit" class="btn-primary" aria-disabled={busy ? "true" : "false"}>
                    Use this
                </button>
            </div>
        </form>
    );
}

function LaunchPanel() {
    const net = launchNet;
    if (!net || !app.host) return null;
    const done = () => {
        launchNet = null;
        rerender();
    };
    return (
        <section class="pair-request net-ask" id="netAsk" role="dialog" aria-labelledby="netAskTitle">
            <h2 id="netAskTitle">Which network is the gear on?</h2>
            <p class="hint">This computer has several networks. Quorvel looks for the receivers there and gives phones the right address.</p>
            <NetForm net={net} onDone={done} onLater={done} />
        </section>
    );
}

function NetDialogBody() {
    const [net, setNet] = useState<NetInfo | null | undefined>(undefined);
    useEffect(() => void fetchNet().then(setNet), []);
    if (net === undefined) return <div class="form-body"><p class="intro">Reading this computer's networks{"\u2026"}</p></div>;
    if (net === null)
        return (
            <div class="form-body">
                <p class="form-status error" role="alert">The networks could not be read from the server. Try again in a moment.</p>
            </div>
        );
    if (!net.adapters.length)
        return (
            <div class="form-body">
                <p class="intro">This computer has no network besides itself. Connect it to the show network, then look again.</p>
            </div>
        );
    return <NetForm net={net} onDone={closeDialog} />;
}

export function NetDialogs() {
    return (
        <>
            <Dialog id="netDlg" class="small" open={app.dialog === "net" && app.host} title="Networks" onClose={closeDialog}>
                <NetDialogBody />
            </Dialog>
            <LaunchPanel />
        </>
    );
}
